#!/usr/bin/python3
# Times kelvor --status over a list of 100,000 small converted files against a
# convert run over the same files, where every entry is skipped, by this
# program and by the one before a change, alternately over several rounds,
# with one worker and with one per core. The tree is kept in memory (tmpfs),
# so that only the handling of the entries shows. Not part of scripts/test.
# Usage: bench/status.py KELVOR_BEFORE KELVOR [ROUNDS]
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

from measure import CORES, MANY_COUNT, write_small_files

DIRS = ["data/images", "data/models/club/tex", "data/models/objects/tex",
        "data/models/world/pirate/tex", "data/models/world/castle/tex",
        "data/models/world/graveyard/tex", "data/models/world/WildWest/tex"]


def make_tree(where, kelvor):
    """MANY_COUNT small PNGs and bitmaps in the mirrored folders, listed and
    converted by `kelvor`."""
    write_small_files(where, DIRS, MANY_COUNT)
    subprocess.run([kelvor], cwd=where, check=True, stdout=subprocess.DEVNULL)


def timed(command, jobs, where):
    """Wall and CPU seconds of one run, its output into a pipe's place."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, cwd=where, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(os.environ, KELVOR_JOBS=str(jobs)))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench/status.py KELVOR_BEFORE KELVOR [ROUNDS]")
    before, kelvor = (os.path.abspath(p) for p in sys.argv[1:3])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    where = f"/dev/shm/kelvor-status-{os.getpid()}"
    contenders = [("skipped run, before", [before]), ("skipped run", [kelvor]),
                  ("--status", [kelvor, "--status"])]
    try:
        make_tree(where, kelvor)
        results = {}
        for r in range(rounds):
            for jobs in (1, CORES):
                shift = r % len(contenders)
                for name, command in contenders[shift:] + contenders[:shift]:
                    results.setdefault((name, jobs), []).append(timed(command, jobs, where))
    finally:
        shutil.rmtree(where, ignore_errors=True)
    print(f"{MANY_COUNT:,} converted entries, median of {rounds} (CPU time in brackets):")
    print("| | " + " | ".join(f"{j} worker{'s' if j > 1 else ''}" for j in (1, CORES)) + " |")
    print("|---|---|---|")
    base = {j: statistics.median(w for w, _ in results[("skipped run, before", j)])
            for j in (1, CORES)}
    for name, _ in contenders:
        cells = []
        for j in (1, CORES):
            wall = statistics.median(w for w, _ in results[(name, j)])
            cpu = statistics.median(c for _, c in results[(name, j)])
            cells.append(f"{wall:.2f} s ({cpu:.2f} s), {wall / base[j]:.2f}×")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
