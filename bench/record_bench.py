#!/usr/bin/env python3
"""What keeping the record of what kelvor wrote costs: two programs side by
side (the one before the record, the one with it), each round running both in
turn, first one then the other:
  - a run over 100,000 small entries, all converted before (every entry
    skipped), and one over the same entries not converted yet, in memory
    (/dev/shm) and on the disk (10,000 entries there: each conversion waits
    for two flushes), with 1 worker and one for each core;
  - a restore of those entries, converted in place just before (so that
    the record speaks for every file);
  - a first run of the program with the record over a tree that the program
    before converted (no record: the contents decide, and are recorded), on
    the PNG textures of a game (Debian's extremetuxracer-data), against a run
    of the program before over the same tree.
Prints medians and ratios. Usage:
  bench/record_bench.py BEFORE AFTER [ROUNDS] [DISK_DIR]
(BEFORE and AFTER the two kelvor programs; 5 rounds; the disk runs under
build-bench/ unless DISK_DIR is given)."""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import GAME, ROOT, write_small_files  # noqa: E402

COUNT = 100000
DISK_COUNT = 10000
DIRS = ["data/images", "data/models/club/tex", "data/models/objects/tex",
        "data/models/world/pirate/tex", "data/models/world/castle/tex"]


def make_many(where, count):
    """`where`/pristine: `count` small PNGs and bitmaps and the list naming them."""
    pristine = os.path.join(where, "pristine")
    shutil.rmtree(pristine, ignore_errors=True)
    write_small_files(pristine, DIRS, count)
    return pristine


def make_game(where):
    """`where`/pristine: the game's PNG textures, and the list naming them."""
    pristine = os.path.join(where, "pristine")
    shutil.rmtree(pristine, ignore_errors=True)
    entries = []
    for top, _, names in os.walk(GAME):
        for name in sorted(names):
            if name.endswith(".png"):
                rel = os.path.relpath(os.path.join(top, name), GAME)
                os.makedirs(os.path.join(pristine, "data", os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(os.path.join(top, name), os.path.join(pristine, "data", rel))
                entries.append("data/" + rel)
    with open(os.path.join(pristine, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))
    return pristine


def fresh_copy(pristine, to):
    shutil.rmtree(to, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, to], check=True)


def timed(program, cwd, jobs, args=()):
    """Seconds of one run of `program` in `cwd` with KELVOR_JOBS=`jobs`."""
    env = dict(os.environ, KELVOR_JOBS=jobs)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    done = subprocess.run([program, *args], cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program} failed in {cwd}")
    return took


def timed_restore(program, cwd, jobs):
    return timed(program, cwd, jobs, ["-r"])


def side_by_side(programs, rounds, one_run):
    """The medians of `one_run(name, program)` for each program, run in turn
    each round, the order swapped every other round."""
    times = {name: [] for name in programs}
    for r in range(rounds):
        order = list(programs.items())
        if r % 2:
            order.reverse()
        for name, program in order:
            times[name].append(one_run(name, program))
    return {name: statistics.median(t) for name, t in times.items()}


def report(title, medians):
    before, after = medians["before"], medians["after"]
    print(f"{title:58} before {before:8.3f} s  after {after:8.3f} s  ratio {after / before:.3f}",
          flush=True)


def many_runs(programs, rounds, where, count):
    pristine = make_many(where, count)
    work = {name: os.path.join(where, name) for name in programs}
    for jobs in ["1", str(os.cpu_count())]:
        def skipped(name, program):
            return timed(program, work[name], jobs)
        for name, program in programs.items():  # each converts its own copy once
            fresh_copy(pristine, work[name])
            timed(program, work[name], jobs)
        report(f"{count} entries skipped, {jobs} worker(s), {where}",
               side_by_side(programs, rounds, skipped))

        def converted(name, program):
            fresh_copy(pristine, work[name])
            return timed(program, work[name], jobs)
        report(f"{count} entries converted, {jobs} worker(s), {where}",
               side_by_side(programs, rounds, converted))

        def restored(name, program):
            fresh_copy(pristine, work[name])
            timed(program, work[name], jobs)
            return timed_restore(program, work[name], jobs)
        report(f"{count} entries restored, {jobs} worker(s), {where}",
               side_by_side(programs, rounds, restored))
    for path in [pristine] + list(work.values()):
        shutil.rmtree(path, ignore_errors=True)


def first_run_without_record(programs, rounds, where):
    """The program with the record over a tree converted by the one before:
    each round from a copy without a record, against the program before
    skipping the same tree."""
    pristine = make_game(where)
    converted = os.path.join(where, "converted")
    fresh_copy(pristine, converted)
    timed(programs["before"], converted, str(os.cpu_count()))
    work = os.path.join(where, "work")
    for jobs in ["1", str(os.cpu_count())]:
        def first(name, program):
            fresh_copy(converted, work)
            return timed(program, work, jobs)
        report(f"game textures, first run over a tree without record, {jobs} worker(s)",
               side_by_side(programs, rounds, first))
    for path in [pristine, converted, work]:
        shutil.rmtree(path, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    programs = {"before": os.path.abspath(sys.argv[1]), "after": os.path.abspath(sys.argv[2])}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    disk = sys.argv[4] if len(sys.argv) > 4 else os.path.join(ROOT, "build-bench", "record")
    memory = os.path.join("/dev/shm", f"kelvor-record-bench-{os.getpid()}")
    for where, count in [(memory, COUNT), (disk, DISK_COUNT)]:
        os.makedirs(where, exist_ok=True)
        many_runs(programs, rounds, where, count)
    if os.path.isdir(GAME):
        first_run_without_record(programs, rounds, disk)
    shutil.rmtree(memory, ignore_errors=True)


if __name__ == "__main__":
    main()
