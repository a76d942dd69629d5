#!/usr/bin/python3
# The sizes the 32-bit kelvor.exe writes (under 32-bit Wine, one worker and
# one per core) beside the Linux program's, which compresses as the 64-bit
# programs do (ISA-L's assembly or libdeflate), and libpng's at its defaults
# for the same halved pixels: on every PNG of the games bench/measure.py
# measures, and on the two large textures bench/windows.py times. Prints, for
# each tree, the bytes of each, whether one worker and all wrote the same
# bytes, and the files the 32-bit program writes larger than libpng where
# the Linux program does not. Run after bench/run (it needs build-bench/):
#   bench/windows_sizes.py
import os
import shutil
import subprocess
import tempfile

from measure import FLOOR, GAME, KELVOR, OTHER_GAMES, TREE, run
from windows import DIST, WIDTHS, lay_out, start_wine, textures, wine_env

GAMES = dict({"extremetuxracer-data": GAME}, **OTHER_GAMES)


def game_files(game):
    """{entry: source} for every PNG of the game, laid out flat."""
    found = sorted(os.path.relpath(os.path.join(d, f), game)
                   for d, _, files in os.walk(game) for f in files
                   if f.endswith(".png") and not os.path.islink(os.path.join(d, f)))
    return {"data/images/" + p.replace("/", "-"): os.path.join(game, p) for p in found}


def sizes_after(files, command, env, work):
    """{entry: bytes} once `command` has run on fresh copies of `files`."""
    lay_out(work, files)
    run(command, cwd=work, env=env, stdout=subprocess.DEVNULL)
    found = {}
    for e in files:
        with open(os.path.join(work, e), "rb") as f:
            found[e] = f.read()
    return found


def compare(name, files, work):
    exe = [WIDTHS[32][0], os.path.join(DIST, "kelvor.exe")]
    linux = sizes_after(files, [KELVOR], dict(os.environ, KELVOR_JOBS="1"), work)
    shutil.rmtree(os.path.join(work, "backup"))
    run([FLOOR], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    libpng = {e: os.path.getsize(os.path.join(work, e)) for e in files}
    one = sizes_after(files, exe, dict(wine_env(32), KELVOR_JOBS="1"), work)
    every = sizes_after(files, exe, wine_env(32), work)
    size = {e: len(one[e]) for e in files}
    worse = [e for e in files if size[e] > libpng[e] and len(linux[e]) <= libpng[e]]
    changed = sum(one[e] != linux[e] for e in files)
    total = sum(size.values())
    linux_total = sum(len(v) for v in linux.values())
    print(f"| {name} | {len(files)} | {linux_total:,} | {total:,} ({total / linux_total:.4f}×) "
          f"| {sum(libpng.values()):,} | {changed} | {'yes' if one == every else 'NO'} "
          f"| {len(worse)} |", flush=True)
    for e in worse:
        print(f"  larger than libpng: {e}: {size[e]:,} against {libpng[e]:,} "
              f"(Linux {len(linux[e]):,})")


def main():
    if not start_wine(32):
        print("windows_sizes: Wine does not run here")
        return
    work = tempfile.mkdtemp(dir=TREE)
    print("| tree | PNGs | Linux (as the 64-bit programs) | kelvor.exe | libpng's defaults "
          "| files not as Linux | same with 1 and all workers | larger than libpng where "
          "Linux is not |")
    print("|---|---|---|---|---|---|---|---|")
    try:
        compare("two large textures", textures(), os.path.join(work, "t"))
        for package, game in GAMES.items():
            compare(package, game_files(game), os.path.join(work, "t"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        subprocess.run([WIDTHS[32][1], "-k"], env=wine_env(32), stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
