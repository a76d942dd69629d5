#!/usr/bin/python3
# Checks one tool's result against the original tree: every listed image must
# hold exactly v >> 1 in red and green and the original blue and alpha (a grey
# image, which has no red and green of its own, its original pixels); also
# says which kinds of image changed (bitmap bits, PNG colour type and depth)
# and which PNG chunks were added. Usage: check.py ORIGINAL RESULT
import os
import struct
import sys

from PIL import Image, ImageChops

HALF = [v >> 1 for v in range(256)]
SAME = list(range(256))
GREY = ("1", "L", "LA", "I", "I;16")


def kind(data):
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return f"PNG colour type {data[25]} depth {data[24]}"
    if data[:2] == b"BM":
        return f"BMP {struct.unpack_from('<H', data, 28)[0]}-bit"
    return "unknown"


def chunks(data):
    names, at = [], 8
    while at + 8 <= len(data):
        length = struct.unpack_from(">I", data, at)[0]
        names.append(data[at + 4 : at + 8].decode("latin-1"))
        at += 12 + length
    return names


def exact(original, result):
    with Image.open(original) as a, Image.open(result) as b:
        if a.size != b.size:
            return False
        want = a.convert("RGBA")
        if a.mode not in GREY:
            want = want.point(HALF + HALF + SAME + SAME)
        difference = ImageChops.difference(want, b.convert("RGBA"))
        return all(high == 0 for _, high in difference.getextrema())


def main():
    original, result = sys.argv[1], sys.argv[2]
    with open(os.path.join(original, "kelvor.lst"), newline="") as f:
        entries = [line.rstrip("\r\n") for line in f if line.strip()]
    wrong, kinds, added = [], set(), set()
    for entry in entries:
        a_path, b_path = os.path.join(original, entry), os.path.join(result, entry)
        with open(a_path, "rb") as f:
            a = f.read()
        with open(b_path, "rb") as f:
            b = f.read()
        if kind(a) != kind(b):
            kinds.add(f"{kind(a)} -> {kind(b)}")
        if a[:4] == b"\x89PNG":
            added |= set(chunks(b)) - set(chunks(a))
        if not exact(a_path, b_path):
            wrong.append(entry)
    print(f"exact: {len(entries) - len(wrong)}/{len(entries)}")
    print(f"wrong: {' '.join(wrong[:3])}{' ...' if len(wrong) > 3 else ''}")
    print(f"kinds: {'; '.join(sorted(kinds)) or 'unchanged'}")
    print(f"chunks added: {' '.join(sorted(added)) or 'none'}")


if __name__ == "__main__":
    main()
