#!/usr/bin/python3
# Times kelvor on a disk that flushes slowly: 300 real RGBA sprites (Debian's
# supertux-data), converted and then restored, with every flush made to take
# 0, 2, 5 and 10 ms more (slow_flush.cpp, preloaded), with 1, 4 and all
# workers; each program given (the one before a change among them) in turn,
# on a fresh copy of the tree each time, over several rounds. Prints the
# medians and each time against the same program's with no delay, and checks
# that every program writes the same bytes.
#   bench/slow_flush.py SHIM ROUNDS NAME=KELVOR...   (bench/flush runs it)
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

SPRITES = "/usr/share/games/supertux2"  # supertux-data
COUNT = 300
DELAYS = [0, 2, 5, 10]
JOBS = [1, 4, os.cpu_count()]
DIRS = ["data/images", "data/models/club/tex", "data/models/objects/tex",
        "data/models/world/pirate/tex", "data/models/world/castle/tex",
        "data/models/world/graveyard/tex", "data/models/world/WildWest/tex", "data/models"]
HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build-flush")


def rgba_sprites():
    """Every 8-bit RGBA PNG of the game, sorted; COUNT of them, evenly spread."""
    found = []
    for d, _, files in os.walk(SPRITES):
        for f in files:
            path = os.path.join(d, f)
            with open(path, "rb") as png:
                head = png.read(26)
            if f.endswith(".png") and head[12:16] == b"IHDR" and head[24:26] == b"\x08\x06":
                found.append(path)
    found.sort()
    if len(found) < COUNT:
        sys.exit(f"only {len(found)} RGBA PNGs under {SPRITES}: is supertux-data installed?")
    return [found[i * len(found) // COUNT] for i in range(COUNT)]


def make_tree(pristine):
    shutil.rmtree(pristine, ignore_errors=True)
    entries = []
    for i, path in enumerate(rgba_sprites()):
        entries.append(f"{DIRS[i % len(DIRS)]}/{i:03}-{os.path.basename(path)}")
        os.makedirs(os.path.dirname(os.path.join(pristine, entries[-1])), exist_ok=True)
        shutil.copyfile(path, os.path.join(pristine, entries[-1]))
    with open(os.path.join(pristine, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))
    return entries


def digest(work, entries):
    h = hashlib.sha256()
    for e in entries:
        with open(os.path.join(work, e), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def timed(program, work, args, env):
    start = time.perf_counter()
    subprocess.run([program] + args, cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    shim, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    programs = [(name, os.path.abspath(path)) for name, path in (a.split("=", 1) for a in sys.argv[3:])]
    if not os.path.isfile(shim):
        sys.exit(f"no slow disk at {shim}")
    pristine, work = os.path.join(HERE, "pristine"), os.path.join(HERE, "work")
    entries = make_tree(pristine)
    original = digest(pristine, entries)
    times = {}  # (name, delay, jobs, mode) -> seconds
    outputs = {}
    for _ in range(rounds):
        for delay in DELAYS:
            for jobs in JOBS:
                for name, program in programs:
                    shutil.rmtree(work, ignore_errors=True)
                    shutil.copytree(pristine, work)
                    subprocess.run(["sync"], check=True)
                    env = dict(os.environ, KELVOR_JOBS=str(jobs), LD_PRELOAD=shim,
                               KELVOR_BENCH_FLUSH_MS=str(delay))
                    for mode, args in (("convert", []), ("restore", ["-r"])):
                        times.setdefault((name, delay, jobs, mode), []).append(
                            timed(program, work, args, env))
                        if mode == "convert":
                            outputs.setdefault(name, set()).add(digest(work, entries))
                    if digest(work, entries) != original:
                        sys.exit(f"{name}: the restore did not give back every original")
    if len({frozenset(o) for o in outputs.values()}) != 1 or len(next(iter(outputs.values()))) != 1:
        sys.exit(f"the programs wrote different bytes: {outputs}")
    med = {k: statistics.median(v) for k, v in times.items()}
    names = [n for n, _ in programs]
    for mode in ("convert", "restore"):
        print(f"\n{mode}, {COUNT} sprites, median of {rounds} (× the same program's time with no delay)\n")
        print("| workers | flush delay | " + " | ".join(names) + " |")
        print("|---|---|" + "---|" * len(names))
        for jobs in JOBS:
            for delay in DELAYS:
                cells = []
                for n in names:
                    t, base = med[(n, delay, jobs, mode)], med[(n, 0, jobs, mode)]
                    cells.append(f"{t:.3f} s" + (f" ({t / base:.2f}×)" if delay else ""))
                print(f"| {jobs} | {delay} ms | " + " | ".join(cells) + " |")
    print("\nsame output bytes from every program and round; every original given back")


if __name__ == "__main__":
    main()
