#!/usr/bin/python3
# Times two kelvor programs side by side on a list of 100,000 small entries
# that are all converted already (every entry skipped), in turns over several
# rounds, and prints each one's median and their ratio: for a change to the
# work done before the entries are treated (the backup records), checked
# against the program before it. The tree lives in /dev/shm where there is one.
# Usage: bench/skipped_side_by_side.py BEFORE AFTER [ROUNDS]
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

COUNT = 100000
DIRS = ["data/images", "data/models/club/tex", "data/models/objects/tex",
        "data/models/world/pirate/tex", "data/models/world/castle/tex",
        "data/models/world/graveyard/tex", "data/models/world/WildWest/tex"]


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


# An 8 x 8 RGB PNG and an 8 x 8 24-bit bitmap of a gradient.
PIXELS = bytes(v for y in range(8) for x in range(8) for v in (32 * x, 32 * y, 100))
PNG = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(b"".join(b"\0" + PIXELS[24 * y:24 * y + 24] for y in range(8)))) +
       chunk(b"IEND", b""))
BMP = (b"BM" + struct.pack("<IHHI", 54 + len(PIXELS), 0, 0, 54) +
       struct.pack("<IiiHHIIiiII", 40, 8, 8, 1, 24, 0, len(PIXELS), 2835, 2835, 0, 0) + PIXELS)


def make_tree(where, kelvor):
    entries = []
    for d in DIRS:
        os.makedirs(os.path.join(where, d))
    for i in range(COUNT):
        entries.append(f"{DIRS[i % len(DIRS)]}/small{i}.{'png' if i % 2 == 0 else 'bmp'}")
        with open(os.path.join(where, entries[-1]), "wb") as f:
            f.write(PNG if i % 2 == 0 else BMP)
    with open(os.path.join(where, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))
    out = subprocess.run([kelvor], cwd=where, capture_output=True, text=True).stdout
    if "could not" in out:
        sys.exit("the small files were not all converted")


def timed(kelvor, where):
    start = time.perf_counter()
    out = subprocess.run([kelvor], cwd=where, capture_output=True, text=True).stdout
    seconds = time.perf_counter() - start
    if "could not" in out:
        sys.exit(f"{kelvor} failed on the skipped list")
    return seconds


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: bench/skipped_side_by_side.py BEFORE AFTER [ROUNDS]")
    before, after = (os.path.abspath(p) for p in sys.argv[1:3])
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 11
    root = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        make_tree(root, after)
        times = {before: [], after: []}
        for r in range(rounds):
            for kelvor in (before, after) if r % 2 == 0 else (after, before):
                times[kelvor].append(timed(kelvor, root))
        b, a = statistics.median(times[before]), statistics.median(times[after])
        print(f"{COUNT} entries, all skipped, {rounds} rounds in turns")
        print(f"before {before}: median {b:.3f} s")
        print(f"after  {after}: median {a:.3f} s")
        print(f"after / before: {a / b:.3f}")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
