#!/usr/bin/env python3
"""The peer of the manifest row of scripts/bench: fetches a published client
manifest, reads the installed one, and prints how many published paths differ.

    manifest_diff.py URL INSTALLED-MANIFEST CA-FILE
"""

import ssl
import sys
import urllib.request


def parse(text):
    manifest = {}
    for line in text.split(b"\n"):
        fields = line.split(b"\t", 2)
        if len(fields) == 3:
            manifest.setdefault(fields[0].strip(), fields[2].strip())
    return manifest


def main():
    url, installed, ca = sys.argv[1:4]
    context = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen(url, context=context, timeout=30) as answer:
        remote = parse(answer.read())
    with open(installed, "rb") as f:
        local = parse(f.read())
    changed = [path for path, digest in remote.items() if local.get(path) != digest]
    print(f"{len(remote)} published, {len(changed)} changed")


if __name__ == "__main__":
    main()
