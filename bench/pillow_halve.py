#!/usr/bin/python3
# Peer: what a user might script with Pillow (Debian's python3-pil) instead of
# kelvor: copy each file of kelvor.lst to backup/, then halve red and green.
import os
import shutil
import sys

from PIL import Image

HALF = [v >> 1 for v in range(256)]
SAME = list(range(256))


def halve(path):
    with Image.open(path) as image:
        image.load()
        kind = image.format
        if image.mode == "P":  # an 8-bit bitmap: its palette
            palette = image.getpalette()
            image.putpalette([v >> 1 if i % 3 < 2 else v for i, v in enumerate(palette)])
            result = image
        elif image.mode in ("RGB", "RGBA"):
            result = image.point(HALF + HALF + SAME * (len(image.mode) - 2))
        elif image.mode in ("L", "LA", "I", "I;16"):  # grey: no red and green of its own
            result = image
        else:
            sys.exit(f"{path}: mode {image.mode} not handled")
        result.save(path, kind)


def main():
    with open("kelvor.lst", newline="") as entries:
        for line in entries:
            entry = line.rstrip("\r\n")
            if not entry:
                continue
            backup = os.path.join("backup", entry)
            os.makedirs(os.path.dirname(backup), exist_ok=True)
            shutil.copyfile(entry, backup)
            halve(entry)


main()
