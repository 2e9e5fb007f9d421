#!/usr/bin/env python3
"""Writes the benchmark's mirror and game folders (used by scripts/bench).

    make_mirror.py WORK

WORK/www is the web root that nginx serves; every case has a folder of its own
there, which is both the compatibility-layer server's base (its
download/macos/VO_CompatLayerVersion.txt) and, below "repo", the client
repository's raw base. WORK/games holds a template game folder per case and
WORK/lists the file lists of the peers (curl config, aria2c input, md5sum).
"""

import hashlib
import os
import random
import sys
import tarfile

LAYER_VERSION = "bench-layer-1"
ARCHIVE_TOP = "velmora-online-game-client-main"
WINE_STUB = "#!/bin/sh\nexit 0\n"


def md5(data):
    return hashlib.md5(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def manifest_text(entries):
    """entries: (manifest path, content digest) pairs."""
    return "".join(f"{p}\t{md5(p.encode())}\t{d}\n" for p, d in entries).encode()


def client_files(count, size, seed, folders=10):
    rng = random.Random(seed)
    files = []
    for i in range(count):
        path = f"data\\d{i % folders:02d}\\file{i:05d}.bin"
        files.append((path, rng.randbytes(size)))
    return files


def publish(case_root, files, version_text=None):
    """Writes the files below case_root/repo with their manifest and version."""
    repo = os.path.join(case_root, "repo")
    for path, data in files:
        write(os.path.join(repo, path.replace("\\", "/")), data)
    manifest = manifest_text([(p, md5(d)) for p, d in files])
    write(os.path.join(repo, "download", "client.txt"), manifest)
    version = version_text if version_text is not None else md5(manifest).encode()
    write(os.path.join(repo, "download", "version.txt"), version)
    write(os.path.join(case_root, "download", "macos", "VO_CompatLayerVersion.txt"), LAYER_VERSION.encode())
    return manifest, version


def game_folder(root, layer_version=LAYER_VERSION):
    """A game folder whose compatibility layer is current and starts nothing."""
    write(os.path.join(root, "CompatLayer_Version"), layer_version.encode())
    stub = os.path.join(root, "wine", "bin", "wine64")
    write(stub, WINE_STUB.encode())
    os.chmod(stub, 0o755)
    os.makedirs(os.path.join(root, "client"), exist_ok=True)
    # Its prefix set up for that layer, as a run before would have left it.
    os.makedirs(os.path.join(root, "wineprefix"), exist_ok=True)
    write(os.path.join(root, ".launcher", "prefix-ready"), layer_version.encode())


def install(client, files, manifest, version):
    for path, data in files:
        write(os.path.join(client, path.replace("\\", "/")), data)
    write(os.path.join(client, "download", "client.txt"), manifest)
    write(os.path.join(client, "download", "version.txt"), version)


def peer_lists(lists, name, base_url, files, out_dir):
    """curl config, aria2c input and an md5sum list for fetching `files`."""
    os.makedirs(lists, exist_ok=True)
    with open(os.path.join(lists, name + ".curl"), "w") as curl, open(
        os.path.join(lists, name + ".aria2"), "w"
    ) as aria2:
        for path, _ in files:
            rel = path.replace("\\", "/")
            curl.write(f'url = "{base_url}/{rel}"\noutput = "{out_dir}/{rel}"\n')
            aria2.write(f"{base_url}/{rel}\n  out={rel}\n")


def md5_list(path, files):
    with open(path, "w") as f:
        for p, d in files:
            f.write(f"{md5(d)}  {p.replace(chr(92), '/')}\n")


def main():
    work = sys.argv[1]
    www = os.path.join(work, "www")
    games = os.path.join(work, "games")
    lists = os.path.join(work, "lists")
    for d in (www, games, lists):
        os.makedirs(d, exist_ok=True)

    # Many small files, fetched one by one (498 + the two state files = 500).
    small = client_files(498, 16 * 1024, 1)
    publish(os.path.join(www, "small"), small)
    game_folder(os.path.join(games, "small"))
    peer_lists(lists, "small", "@BASE@/small/repo", small, "@OUT@")

    # Fewer, larger files.
    big = client_files(20, 1024 * 1024, 2, folders=2)
    publish(os.path.join(www, "big"), big)
    game_folder(os.path.join(games, "big"))
    peer_lists(lists, "big", "@BASE@/big/repo", big, "@OUT@")

    # Everything current: a small client, installed and recorded.
    current = client_files(20, 4096, 3, folders=2)
    manifest, version = publish(os.path.join(www, "current"), current)
    game_folder(os.path.join(games, "current"))
    install(os.path.join(games, "current", "client"), current, manifest, version)

    # 100 000 entries, nothing changed: only the version text differs.
    rng = random.Random(4)
    entries = [
        (f"data\\pack{i % 400:03d}\\asset_{i:06d}_{rng.getrandbits(32):08x}.dat", f"{rng.getrandbits(128):032x}")
        for i in range(100000)
    ]
    manifest = manifest_text(entries)
    case = os.path.join(www, "manifest")
    write(os.path.join(case, "repo", "download", "client.txt"), manifest)
    write(os.path.join(case, "repo", "download", "version.txt"), b"manifest-2")
    write(os.path.join(case, "download", "macos", "VO_CompatLayerVersion.txt"), LAYER_VERSION.encode())
    game_folder(os.path.join(games, "manifest"))
    client = os.path.join(games, "manifest", "client")
    write(os.path.join(client, "download", "client.txt"), manifest)
    write(os.path.join(client, "download", "version.txt"), b"manifest-1")

    # Archive mode: 600 files, every one changed since the installed state.
    old = client_files(600, 64 * 1024, 5)
    new = client_files(600, 64 * 1024, 6)
    case = os.path.join(www, "archive")
    manifest, version = publish(case, new)
    archive = os.path.join(case, "archive", "main.tar.gz")
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    with tarfile.open(archive, "w:gz", compresslevel=6) as tar:
        tar.add(os.path.join(case, "repo"), arcname=ARCHIVE_TOP)
    game_folder(os.path.join(games, "archive"))
    old_manifest = manifest_text([(p, md5(d)) for p, d in old])
    install(os.path.join(games, "archive", "client"), old, old_manifest, md5(old_manifest).encode())
    md5_list(os.path.join(lists, "archive.md5"), new)

    # One large download: a layer update whose archive is not one, so that
    # the run ends right after the download (the extraction fails at once).
    case = os.path.join(www, "large")
    write(os.path.join(case, "download", "macos", "VO_CompatLayerVersion.txt"), b"bench-layer-2")
    with open(os.path.join(case, "download", "macos", "VO_CompatLayer.tar.xz"), "wb") as f:
        block = rng.randbytes(1024 * 1024)
        for _ in range(1024):
            f.write(block)
    game_folder(os.path.join(games, "large"))

    game_exe = os.environ.get("VELMORA_BENCH_GAME_EXE")
    if game_exe:
        wine_cases(www, games, game_exe)


# The demo's layer: its wine64 and wineserver hand over to Debian's Wine.
WINE_LOADER = (
    "#!/bin/sh\n"
    'WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"\n'
    "export WINEDLLOVERRIDES\n"
    'exec /usr/lib/wine/wine64 "$@"\n'
)
WINE_SERVER = '#!/bin/sh\nexec /usr/lib/wine/wineserver "$@"\n'


def layer_archive(path, loader, server=None):
    staging = path + ".d"
    write(os.path.join(staging, "wine", "bin", "wine64"), loader.encode())
    os.chmod(os.path.join(staging, "wine", "bin", "wine64"), 0o755)
    if server:
        write(os.path.join(staging, "wine", "bin", "wineserver"), server.encode())
        os.chmod(os.path.join(staging, "wine", "bin", "wineserver"), 0o755)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tarfile.open(path, "w:xz") as tar:
        tar.add(os.path.join(staging, "wine"), arcname="wine")


def wine_cases(www, games, game_exe):
    """Cases with the real demo Game.exe and 20 MiB of data. "wine-1" and
    "wine-2" publish the demo's layer (as two versions, the second one an
    update), "stub-1" and "stub-2" the same client with a layer whose wine64
    does nothing: the download alone."""
    with open(game_exe, "rb") as f:
        files = [("system64\\Game.exe", f.read())] + client_files(20, 1024 * 1024, 7, folders=2)
    for name, version, loader, server in (
        ("wine-1", "wine-layer-1", WINE_LOADER, WINE_SERVER),
        ("wine-2", "wine-layer-2", WINE_LOADER, WINE_SERVER),
        ("stub-1", "wine-layer-1", WINE_STUB, None),
        ("stub-2", "wine-layer-2", WINE_STUB, None),
    ):
        case = os.path.join(www, name)
        publish(case, files)
        write(os.path.join(case, "download", "macos", "VO_CompatLayerVersion.txt"), version.encode())
        layer_archive(os.path.join(case, "download", "macos", "VO_CompatLayer.tar.xz"), loader, server)
    os.makedirs(os.path.join(games, "empty"), exist_ok=True)


if __name__ == "__main__":
    main()
