#!/usr/bin/env python3
"""Writes the cases of scripts/bench's update rows (13 to 17).

    make_updates.py pack WORK MANIFEST_TOOL
    make_updates.py layer WORK CACHE MANIFEST_TOOL
    make_updates.py mirrors WORK CACHE MANIFEST_TOOL KEYFILE

WORK/www is nginx's web root, WORK/games the template game folders and
WORK/lists what the peers and the checks read (see make_mirror.py). CACHE
keeps what takes long to make (the Wine tree's archives and chunk stores,
the 200 MB layer archive) between bench runs; its folders are named after
the recipe and, for the Wine tree, Debian's Wine version, so that a change of
either makes them again.

"pack": a 256 MiB data pack, installed in its old version; the new version
has 40 scattered 64 KiB edits and one 4 KiB insertion. Published with the
launcher's file list (velmora-manifest write, which also writes the block
index where the tool knows how), a zsync control file (4 KiB blocks) and a
casync blob index and chunk store (64 KiB average chunks).

"layer": a compatibility layer shaped like Debian's Wine (its
/usr/lib/x86_64-linux-gnu/wine below wine/lib/wine, plus wine/bin/wine64),
installed in its old version; the new version changes 3 of its files. The
archive is made with xz -T2 -1; a casync directory index of the new tree; the
three changed files compressed with zstd as a publisher would serve them.

"mirrors": a 500-file client update and a 200 MB layer archive, each signed
with the bench's publisher key, on a good mirror (WORK/mirror-good) and a
stale one that serves the previous release (WORK/mirror-stale).
"""

import hashlib
import os
import random
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_mirror import (  # noqa: E402
    WINE_STUB,
    client_files,
    game_folder,
    install,
    md5,
    md5_list,
    publish,
    write,
)

MIB = 1024 * 1024
WINE_SOURCE = "/usr/lib/x86_64-linux-gnu/wine"
LAYER_RECIPE = "r1"
MIRROR_RECIPE = "r1"


def run(*args, **kwargs):
    subprocess.run(args, check=True, **kwargs)


def link_tree(source, target):
    """Hard links (or copies, across file systems) a cached tree into WORK."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if subprocess.run(["cp", "-al", source, target], stderr=subprocess.DEVNULL).returncode != 0:
        shutil.rmtree(target, ignore_errors=True)
        run("cp", "-a", source, target)


def manifest_write(tool, repo):
    run(tool, "write", repo, stdout=subprocess.DEVNULL)


# --- the 256 MiB pack ----------------------------------------------------------


def pack_versions():
    rng = random.Random(23)
    old = b"".join(rng.randbytes(MIB) for _ in range(256))
    new = bytearray(old)
    # 40 edits of 64 KiB at scattered offsets (not block aligned), then one
    # insertion of 4 KiB: everything after it moves.
    for offset in sorted(rng.randrange(0, len(old) - 64 * 1024) for _ in range(40)):
        new[offset : offset + 64 * 1024] = rng.randbytes(64 * 1024)
    insert_at = rng.randrange(len(old) // 4, 3 * len(old) // 4)
    new[insert_at:insert_at] = rng.randbytes(4096)
    return old, bytes(new)


def make_pack(work, tool):
    www = os.path.join(work, "www", "pack")
    games = os.path.join(work, "games")
    lists = os.path.join(work, "lists")
    old, new = pack_versions()
    game_exe = b"MZ velmora bench stub\n"

    repo = os.path.join(www, "repo")
    write(os.path.join(repo, "data", "pack.bin"), new)
    write(os.path.join(repo, "system64", "Game.exe"), game_exe)
    write(os.path.join(www, "download", "macos", "VO_CompatLayerVersion.txt"), b"bench-layer-1")
    manifest_write(tool, repo)

    # The installed client: the old pack, recorded as a write of its own
    # folder would record it.
    game = os.path.join(games, "pack")
    game_folder(game)
    client = os.path.join(game, "client")
    write(os.path.join(client, "data", "pack.bin"), old)
    write(os.path.join(client, "system64", "Game.exe"), game_exe)
    manifest_write(tool, client)
    shutil.rmtree(os.path.join(client, "download", "blocks"), ignore_errors=True)

    # The peers' files, beside the repository (never in its list).
    peers = os.path.join(www, "peers")
    os.makedirs(peers, exist_ok=True)
    run("zsyncmake", "-b", "4096", "-u", "../repo/data/pack.bin", "-o", os.path.join(peers, "pack.bin.zsync"),
        os.path.join(repo, "data", "pack.bin"), stdout=subprocess.DEVNULL)
    run("casync", "make", "--chunk-size=65536", f"--store={os.path.join(peers, 'pack.castr')}",
        os.path.join(peers, "pack.caibx"), os.path.join(repo, "data", "pack.bin"), stdout=subprocess.DEVNULL)
    write(os.path.join(lists, "pack.old"), old)
    with open(os.path.join(lists, "pack.md5"), "w") as f:
        f.write(f"{md5(new)}  pack.bin\n")
    print(f"pack: {len(new)} bytes, block index: {os.path.isdir(os.path.join(repo, 'download', 'blocks'))}")


# --- the layer shaped like Debian's Wine -----------------------------------------


def wine_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwine"], capture_output=True, text=True)
    return (out.stdout.strip() or "unknown").replace("/", "_").replace("~", "_")


def changed_files(tree):
    """Three of the tree's libraries, picked the same way every time."""
    candidates = []
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path) and os.path.getsize(path) >= 256 * 1024:
                candidates.append(os.path.relpath(path, tree))
    candidates.sort()
    rng = random.Random(231)
    return sorted(rng.sample(candidates, 3))


def build_layer_cache(cache):
    """cache/old/wine and cache/new/wine, the new archive, its casync index and
    store, and the three changed files as zstd; made once per Wine version."""
    tmp = cache + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    old = os.path.join(tmp, "old")
    os.makedirs(os.path.join(old, "wine", "lib"))
    run("cp", "-a", WINE_SOURCE, os.path.join(old, "wine", "lib", "wine"))
    stub = os.path.join(old, "wine", "bin", "wine64")
    write(stub, WINE_STUB.encode())
    os.chmod(stub, 0o755)

    new = os.path.join(tmp, "new")
    run("cp", "-a", old, new)
    changed = changed_files(os.path.join(new, "wine"))
    rng = random.Random(232)
    os.makedirs(os.path.join(tmp, "changed"))
    for i, rel in enumerate(changed):
        path = os.path.join(new, "wine", rel)
        size = os.path.getsize(path)
        # A mended library: 4 KiB rewritten somewhere in the middle.
        with open(path, "r+b") as f:
            f.seek(rng.randrange(size // 4, size // 2))
            f.write(rng.randbytes(4096))
        run("zstd", "-q", "-3", "-o", os.path.join(tmp, "changed", f"{i}.zst"), path)
    with open(os.path.join(tmp, "changed.txt"), "w") as f:
        f.write("".join(rel + "\n" for rel in changed))

    with open(os.path.join(tmp, "new.tar.xz"), "wb") as archive:
        tar = subprocess.Popen(["tar", "-C", new, "-cf", "-", "wine"], stdout=subprocess.PIPE)
        run("xz", "-T2", "-1", stdin=tar.stdout, stdout=archive)
        if tar.wait() != 0:
            raise SystemExit("make_updates.py: tar of the new layer failed")
    run("casync", "make", "--chunk-size=65536", f"--store={os.path.join(tmp, 'castr')}",
        os.path.join(tmp, "new.caidx"), os.path.join(new, "wine"), stdout=subprocess.DEVNULL)
    os.rename(tmp, cache)


def make_layer(work, cache_root, tool):
    cache = os.path.join(cache_root, f"wine-layer-{wine_version()}-{LAYER_RECIPE}")
    if not os.path.isdir(cache):
        print(f"layer: making {cache} (once per Wine version; a few minutes)", flush=True)
        build_layer_cache(cache)
    www = os.path.join(work, "www", "layer")
    macos = os.path.join(www, "download", "macos")
    os.makedirs(macos, exist_ok=True)
    link_tree(os.path.join(cache, "new.tar.xz"), os.path.join(macos, "VO_CompatLayer.tar.xz"))
    write(os.path.join(macos, "VO_CompatLayerVersion.txt"), b"wine-tree-2")
    files = client_files(20, 4096, 31, folders=2)
    manifest, version = publish(www, files)
    write(os.path.join(macos, "VO_CompatLayerVersion.txt"), b"wine-tree-2")
    peers = os.path.join(www, "peers")
    link_tree(os.path.join(cache, "castr"), os.path.join(peers, "castr"))
    link_tree(os.path.join(cache, "new.caidx"), os.path.join(peers, "new.caidx"))
    link_tree(os.path.join(cache, "changed"), os.path.join(peers, "changed"))

    game = os.path.join(work, "games", "layer")
    game_folder(game, "wine-tree-1")
    shutil.rmtree(os.path.join(game, "wine"))
    link_tree(os.path.join(cache, "old", "wine"), os.path.join(game, "wine"))
    install(os.path.join(game, "client"), files, manifest, version)

    lists = os.path.join(work, "lists")
    os.makedirs(lists, exist_ok=True)
    link_tree(os.path.join(cache, "new"), os.path.join(lists, "layer-new"))
    link_tree(os.path.join(cache, "changed.txt"), os.path.join(lists, "layer-changed.txt"))
    changed = open(os.path.join(cache, "changed.txt")).read().split()
    size = sum(os.path.getsize(os.path.join(cache, "new", "wine", rel)) for rel in changed)
    packed = sum(os.path.getsize(os.path.join(cache, "changed", f)) for f in os.listdir(os.path.join(cache, "changed")))
    print(f"layer: {len(changed)} files changed, {size} bytes, {packed} bytes as zstd", flush=True)


# --- mirrors ---------------------------------------------------------------------


def sign(tool, key, kind, folder, release):
    run(tool, kind, key, folder, "--release", str(release), stdout=subprocess.DEVNULL)


def stub_layer(path, payload=None):
    """A layer archive whose wine64 does nothing; payload: (dir, files) of random data."""
    staging = path + ".d"
    shutil.rmtree(staging, ignore_errors=True)
    write(os.path.join(staging, "wine", "bin", "wine64"), WINE_STUB.encode())
    os.chmod(os.path.join(staging, "wine", "bin", "wine64"), 0o755)
    if payload:
        rng = random.Random(24)
        for i in range(payload):
            write(os.path.join(staging, "wine", "lib", "data", f"blob{i:03d}.bin"), rng.randbytes(4 * MIB))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as archive:
        tar = subprocess.Popen(["tar", "-C", staging, "-cf", "-", "wine"], stdout=subprocess.PIPE)
        run("xz", "-T2", "-0", stdin=tar.stdout, stdout=archive)
        if tar.wait() != 0:
            raise SystemExit("make_updates.py: tar of a layer failed")
    os.rename(path + ".tmp", path)
    return staging


def make_mirrors(work, cache_root, tool, key):
    good = os.path.join(work, "mirror-good")
    stale = os.path.join(work, "mirror-stale")
    games = os.path.join(work, "games")
    lists = os.path.join(work, "lists")
    os.makedirs(lists, exist_ok=True)

    # The layer every client case has installed: release 1 of a stub layer.
    small_layer = os.path.join(work, "stub-layer.tar.xz")
    stub_layer(small_layer)

    def layer(root, version, release, archive):
        macos = os.path.join(root, "download", "macos")
        os.makedirs(macos, exist_ok=True)
        link_tree(archive, os.path.join(macos, "VO_CompatLayer.tar.xz"))
        write(os.path.join(macos, "VO_CompatLayerVersion.txt"), version.encode())
        sign(tool, key, "sign-layer", root, release)

    # A 500-file update (498 files and the two state files, the most that go
    # file by file): release 1 installed, release 2 on the good mirror,
    # release 1 still on the stale one.
    before = client_files(498, 16 * 1024, 40)
    after = client_files(498, 16 * 1024, 41)
    for root, files, release in ((good, after, 2), (stale, before, 1)):
        case = os.path.join(root, "files")
        publish(case, files)
        sign(tool, key, "sign", os.path.join(case, "repo"), release)
        layer(case, "bench-layer-1", 1, small_layer)
    game = os.path.join(games, "files")
    game_folder(game)
    old_manifest = b"".join(
        f"{p}\t{md5(p.encode())}\t{md5(d)}\n".encode() for p, d in before
    )
    install(os.path.join(game, "client"), before, old_manifest, md5(old_manifest).encode())
    md5_list(os.path.join(lists, "files.md5"), after)

    # A 200 MB layer archive: release 1 (the stub) installed, release 2 on the
    # good mirror, release 1 on the stale one; the client current everywhere.
    cache = os.path.join(cache_root, f"layer-200mb-{MIRROR_RECIPE}")
    big = os.path.join(cache, "layer.tar.xz")
    if not os.path.exists(big):
        os.makedirs(cache, exist_ok=True)
        staging = stub_layer(big, payload=48)
        os.rename(staging, os.path.join(cache, "tree"))
    client = client_files(20, 4096, 42, folders=2)
    for root, version, release, archive in (
        (good, "bench-layer-2", 2, big),
        (stale, "bench-layer-1", 1, small_layer),
    ):
        case = os.path.join(root, "layer")
        publish(case, client)
        sign(tool, key, "sign", os.path.join(case, "repo"), 1)
        layer(case, version, release, archive)
    game = os.path.join(games, "mlayer")
    game_folder(game)
    manifest = b"".join(f"{p}\t{md5(p.encode())}\t{md5(d)}\n".encode() for p, d in client)
    install(os.path.join(game, "client"), client, manifest, md5(manifest).encode())
    link_tree(os.path.join(cache, "tree"), os.path.join(lists, "mlayer-tree"))
    print(f"mirrors: 498 files + 2 state files; layer archive {os.path.getsize(big)} bytes", flush=True)


def main():
    what = sys.argv[1]
    if what == "pack":
        make_pack(sys.argv[2], sys.argv[3])
    elif what == "layer":
        make_layer(sys.argv[2], sys.argv[3], sys.argv[4])
    elif what == "mirrors":
        make_mirrors(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        raise SystemExit(f"make_updates.py: unknown case {what}")


if __name__ == "__main__":
    main()
