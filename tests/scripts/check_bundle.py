#!/usr/bin/env python3
"""Checks the macOS bundle's description as configured here: the Info.plist
the bundle gets, its entitlements and its icon.

Usage: check_bundle.py INFO_PLIST ENTITLEMENTS ICNS VERSION
"""
import plistlib
import sys


def main() -> int:
    info_path, entitlements_path, icns_path, version = sys.argv[1:5]
    problems = []
    with open(info_path, "rb") as f:
        info = plistlib.load(f)
    wanted = {
        "CFBundleExecutable": "Velmora Launcher",
        "CFBundleName": "Velmora Launcher",
        "CFBundleDisplayName": "Velmora Launcher",
        "CFBundlePackageType": "APPL",
        "CFBundleIconFile": "velmora-launcher.icns",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleDevelopmentRegion": "en",
        "NSHighResolutionCapable": True,
        "NSPrincipalClass": "NSApplication",
    }
    for key, value in wanted.items():
        if info.get(key) != value:
            problems.append(f"Info.plist: {key} is {info.get(key)!r}, expected {value!r}")
    identifier = info.get("CFBundleIdentifier", "")
    if not identifier or "@" in identifier or identifier.count(".") < 2:
        problems.append(f"Info.plist: CFBundleIdentifier {identifier!r} is not reverse DNS")
    if "de" not in info.get("CFBundleLocalizations", []):
        problems.append("Info.plist: the German translation is not among CFBundleLocalizations")
    minimum = info.get("LSMinimumSystemVersion", "")
    if tuple(int(p) for p in minimum.split(".")) < (10, 15):
        problems.append(f"Info.plist: LSMinimumSystemVersion {minimum!r} is below 10.15")
    if any("@" in str(v) for v in info.values()):
        problems.append("Info.plist: a value was not configured")

    with open(entitlements_path, "rb") as f:
        entitlements = plistlib.load(f)
    if entitlements != {"com.apple.security.cs.allow-jit": True}:
        problems.append(f"entitlements: {entitlements!r}, expected only com.apple.security.cs.allow-jit")

    with open(icns_path, "rb") as f:
        icns = f.read()
    if icns[:4] != b"icns" or int.from_bytes(icns[4:8], "big") != len(icns):
        problems.append(f"{icns_path} is not an icns file")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
