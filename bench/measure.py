#!/usr/bin/python3
# Times kelvor (one worker and one per core), the floor and the peers on fresh
# copies of the three benchmark trees (generated, real game textures, large
# generated textures), alternately over several rounds, checks every tool's
# result, times kelvor on a list of 100,000 small entries and on large
# textures one at a time (with one worker and with all), measures kelvor's
# sizes and times on other games' images, measures the compressors an image
# too large to be held whole could take, and writes the medians and ratios into
# docs/performance.md and the bar chart bench/chart.png (every worker count
# into bench/results.json). Run by bench/run after it has made the trees;
# importable for its helpers.
import json
import math
import os
import re
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
TREE = os.path.join(BUILD, "tree")
PRISTINE = os.path.join(TREE, "pristine")  # the generated tree
REAL = os.path.join(TREE, "real")  # the game's textures
LARGE = os.path.join(TREE, "large")  # large generated textures
HALVED = {PRISTINE: os.path.join(TREE, "halved"), REAL: os.path.join(TREE, "real-halved"),
          LARGE: os.path.join(TREE, "large-halved")}
WORK = os.path.join(TREE, "work")
# The list of 100,000 entries lives in memory (tmpfs, where its three copies
# need about 2 GB) where there is one: on a disk, the flushes of 100,000
# conversions would take most of an hour.
MANY_ROOT = "/dev/shm"
if not os.path.isdir(MANY_ROOT) or shutil.disk_usage(MANY_ROOT).free < 3e9:
    MANY_ROOT = TREE
MANY = os.path.join(MANY_ROOT, f"kelvor-bench-{os.getpid()}")
MANY_COUNT = 100000
GAME = "/usr/share/games/etr"  # Debian's extremetuxracer-data: Extreme Tux Racer's images
# Other games' images (Debian's game-data packages), for kelvor's sizes against
# what libpng writes at its defaults for the same halved pixels.
# Each tree is every PNG the package itself installs.
OTHER_GAMES = ["pingus-data", "frozen-bubble-data", "hedgewars-data", "neverball-data",
               "supertux-data", "lincity-ng-data", "teeworlds-data"]
KELVOR = os.path.join(BUILD, "kelvor")
FLOOR = os.path.join(BUILD, "bench", "kelvor_floor")
MICRO = os.path.join(BUILD, "bench", "kelvor_micro")
CHOICES = os.path.join(BUILD, "bench", "deflate_choices")
CORES = os.cpu_count()

BACKUP = "mkdir -p backup && xargs -d '\\n' -a kelvor.lst cp --parents -t backup && "
MOGRIFY = "xargs -d '\\n' -a kelvor.lst mogrify -channel RG -evaluate rightshift 1 -depth 8"
GM = "xargs -d '\\n' -a kelvor.lst gm mogrify -operator Red RShift 1 -operator Green RShift 1"


def kelvor(jobs):
    return {"name": f"kelvor, {jobs} worker{'s' if jobs > 1 else ''}", "command": [KELVOR],
            "env": {"KELVOR_JOBS": str(jobs)}}


FLOOR_RUN = {"name": "floor", "command": [FLOOR]}
# The table's columns. The flushed floor makes its backup copies as crash-proof
# as kelvor's; the floor on kelvor's output shows what the same libpng round
# trip costs for the halved pixels, which compress more slowly.
CONTENDERS = [
    kelvor(1),
    kelvor(CORES),
    FLOOR_RUN,
    {"name": "floor, copies flushed", "command": [FLOOR, "--flush"]},
    {"name": "floor on kelvor's output", "command": [FLOOR], "halved": True},
    {"name": "ImageMagick", "command": ["bash", "-c", BACKUP + MOGRIFY]},
    {"name": "GraphicsMagick", "command": ["bash", "-c", BACKUP + GM]},
    {"name": "Pillow", "command": ["/usr/bin/python3", os.path.join(ROOT, "bench", "pillow_halve.py")]},
]
PEERS = [c for c in CONTENDERS if c["command"][0] != FLOOR]
# Worker counts for the scaling, on the whole tree only; the tables show the
# SHOWN ones, results.json all of them.
SCALING = [kelvor(j) for j in range(1, 2 * CORES + 1)]
SHOWN = [c for c in SCALING if int(c["env"]["KELVOR_JOBS"]) in {1, 2, 4, 8, CORES}]
# What is timed, on which tree. The generated tree's PNG part is the whole
# tree less its bitmaps, which take a hundredth of the time: not timed apart.
PARTS = ["bitmap part", "whole tree", "real textures", "large textures"]
TREES = ["whole tree", "real textures", "large textures"]  # the parts that are whole trees
TREE_OF = {"bitmap part": PRISTINE, "whole tree": PRISTINE, "real textures": REAL,
           "large textures": LARGE}
MANY_CASES = ["all skipped", "all converted"]  # the cases of the 100,000-entry list
# The large textures timed one at a time, to compare their speed per pixel.
ONE_BY_ONE = ["large2048rgba0.png", "large4096rgba0.png", "large8192rgba0.png"]
IDENTICAL = {}  # part -> kelvor's files with 1 and with all workers are the same
LABEL = {"bitmap part": "generated tree, bitmaps", "whole tree": "generated tree",
         "real textures": "real textures", "large textures": "large textures",
         "all skipped": "all converted before (skipped)", "all converted": "all converted"}


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def part_list(part):
    with open(os.path.join(TREE_OF[part], "kelvor.lst")) as f:
        entries = f.read().splitlines()
    if part == "bitmap part":
        return [e for e in entries if not e.lower().endswith(".png")]
    return entries


def lay_out(part, halved=False, entries=None):
    """A fresh copy of the part's files (or of `entries` of them; of kelvor's
    output with `halved`) and its kelvor.lst, on disk."""
    tree = TREE_OF[part]
    tree = HALVED[tree] if halved else tree
    shutil.rmtree(WORK, ignore_errors=True)
    entries = entries or part_list(part)
    for e in entries:
        os.makedirs(os.path.dirname(os.path.join(WORK, e)), exist_ok=True)
        shutil.copy2(os.path.join(tree, e), os.path.join(WORK, e))
    with open(os.path.join(WORK, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))
    run(["sync"])


def output_size(part):
    """Megabytes of the listed files in WORK."""
    return sum(os.path.getsize(os.path.join(WORK, e)) for e in part_list(part)) / 1e6


def timed(contender, where=WORK):
    """Wall seconds, CPU seconds, peak resident memory (MB) of one run in
    `where`, and how many cores other processes kept busy meanwhile."""
    env = dict(os.environ, **contender.get("env", {}))
    usage = os.path.join(TREE, "usage")
    busy = busy_seconds()
    start = time.perf_counter()
    run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage] + contender["command"], cwd=where,
        env=env, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    busy = busy_seconds() - busy
    with open(usage) as f:
        user, system, peak = f.read().split()[-3:]
    used = float(user) + float(system)
    return seconds, used, int(peak) / 1024, max(0.0, busy - used) / seconds


def check(contender, part):
    """What the contender's files hold. kelvor's output with one worker is kept
    as the halved tree; with all workers, compared with it."""
    lay_out(part)
    timed(contender)
    out = run(["/usr/bin/python3", os.path.join(ROOT, "bench", "check.py"), TREE_OF[part], WORK],
              capture_output=True, text=True).stdout
    halved = HALVED[TREE_OF[part]]
    if contender["name"] in (kelvor(1)["name"], kelvor(CORES)["name"]):
        shutil.rmtree(os.path.join(WORK, "backup"))
    if contender["name"] == kelvor(1)["name"]:
        shutil.rmtree(halved, ignore_errors=True)
        os.rename(WORK, halved)
    elif contender["name"] == kelvor(CORES)["name"]:
        IDENTICAL[part] = subprocess.run(["diff", "-r", "-q", halved, WORK],
                                         stdout=subprocess.DEVNULL).returncode == 0
    return dict(line.split(": ", 1) for line in out.splitlines())


def package_pngs(package):
    """The PNG files (not links) that Debian's `package` installs."""
    listed = run(["dpkg-query", "-L", package], capture_output=True, text=True).stdout
    return sorted(p for p in listed.splitlines()
                  if p.endswith(".png") and os.path.isfile(p) and not os.path.islink(p))


def make_real_tree(game=GAME, tree=REAL, paths=None):
    """`tree`: every PNG of the game (or the files `paths`), in the generated
    tree's directories in turn, named by its path in the game, and its
    kelvor.lst."""
    found = sorted(os.path.relpath(p, game) for p in paths) if paths else sorted(
        os.path.relpath(os.path.join(d, f), game) for d, _, files in os.walk(game) for f in files
        if f.endswith(".png") and not os.path.islink(os.path.join(d, f)))
    if not found:
        sys.exit(f"no PNGs under {game}: is its package installed?")
    dirs = sorted({os.path.dirname(e) for e in part_list("whole tree")})
    shutil.rmtree(tree, ignore_errors=True)
    entries = []
    for i, path in enumerate(found):
        entries.append(f"{dirs[i % len(dirs)]}/{path.replace('/', '-')}")
        os.makedirs(os.path.dirname(os.path.join(tree, entries[-1])), exist_ok=True)
        shutil.copyfile(os.path.join(game, path), os.path.join(tree, entries[-1]))
    with open(os.path.join(tree, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))


def small_png():
    """A 16 x 16 RGB PNG of a gradient."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(v for x in range(16) for v in (16 * x, 16 * y, 128))
                    for y in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def small_bmp():
    """An 8 x 8 24-bit bitmap of a gradient."""
    pixels = bytes(v for y in range(8) for x in range(8) for v in (32 * x, 32 * y, 100))
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, 8, 8, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def write_small_files(pristine, dirs, count):
    """`count` small PNGs and bitmaps, one after the other, in `dirs` under
    `pristine`, and the list naming them."""
    for d in dirs:
        os.makedirs(os.path.join(pristine, d))
    files, entries = [small_png(), small_bmp()], []
    for i in range(count):
        entries.append(f"{dirs[i % len(dirs)]}/small{i}.{'png' if i % 2 == 0 else 'bmp'}")
        with open(os.path.join(pristine, entries[-1]), "wb") as f:
            f.write(files[i % 2])
    with open(os.path.join(pristine, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in entries))


def make_many():
    """MANY/pristine: MANY_COUNT small PNGs and bitmaps, one after the other,
    in the mirrored directories; MANY/skipped: the same, converted."""
    pristine = os.path.join(MANY, "pristine")
    write_small_files(pristine, sorted({os.path.dirname(e) for e in part_list("whole tree")}),
                      MANY_COUNT)
    skipped = os.path.join(MANY, "skipped")
    run(["cp", "-a", pristine, skipped])
    out = run([KELVOR], cwd=skipped, capture_output=True, text=True).stdout
    # Every file under backup/ is a copy, but for kelvor's own bookkeeping in backup/.kelvor.
    copies = sum(len(f) for d, _, f in os.walk(os.path.join(skipped, "backup"))
                 if os.path.relpath(d, skipped).split(os.sep)[:2] != ["backup", ".kelvor"])
    if "could not" in out or copies != MANY_COUNT:
        sys.exit("kelvor did not convert the 100,000 small files")


def large_list_run(case, contender):
    """One timed run of the 100,000-entry list: on the converted copy, where
    every entry is skipped, or on a fresh copy, where every one is converted."""
    where = os.path.join(MANY, "skipped")
    if case == "all converted":
        where = os.path.join(MANY, "work")
        shutil.rmtree(where, ignore_errors=True)
        run(["cp", "-a", os.path.join(MANY, "pristine"), where])
    return timed(contender, where)


def busy_seconds():
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def our_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def micro():
    out = os.path.join(TREE, "micro.json")
    run([MICRO, "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_out=" + out, "--benchmark_out_format=json"], stdout=subprocess.DEVNULL)
    with open(out) as f:
        found = {b["run_name"]: b["bytes_per_second"] for b in json.load(f)["benchmarks"]
                 if b.get("aggregate_name") == "median"}
    rows = []
    for name, speed in found.items():
        if "memcpy" in name or name.startswith("BM_libdeflate"):
            continue
        base = ("BM_memcpy_bitmap" if "bmp" in name else "BM_memcpy_pixels") + name[name.index("/"):]
        rows.append((name, speed, found[base]))
    return rows, {"alone": found["BM_libdeflate_alone"],
                  "after sample": found["BM_libdeflate_after_isal_sample"]}


# libdeflate right after ISA-L's sample may be at most this much slower than
# alone: more says that the vector state is left dirty after ISA-L.
SAMPLE_SLOWDOWN = 0.95


def median(values):
    return statistics.median(values)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    start = time.perf_counter()
    make_real_tree()
    notes = {p: {c["name"]: check(c, p) for c in PEERS} for p in TREES}
    try:
        make_many()
        report = measure(rounds)
    finally:
        shutil.rmtree(MANY, ignore_errors=True)
    micro_rows, after_sample = micro()
    if after_sample["after sample"] < SAMPLE_SLOWDOWN * after_sample["alone"]:
        print("bench: libdeflate is slower right after ISA-L's sample than alone "
              f"({after_sample['after sample'] / after_sample['alone']:.2f}×): is the vector "
              "state left dirty?", flush=True)
    report.update(notes=notes, identical=IDENTICAL, micro=micro_rows, after_sample=after_sample,
                  one_by_one=one_by_one(rounds), other_games=other_games(rounds),
                  choices=deflate_choices(), memory_budget=memory_budget(),
                  minutes=(time.perf_counter() - start) / 60)
    with open(os.path.join(ROOT, "bench", "results.json"), "w") as f:
        json.dump(report, f, indent=1)
    write_performance(report)
    draw_chart(report)


def measure(rounds):
    times, cpu, memory, others, sizes = {}, {}, {}, {}, {}  # "name|part" -> [per round]
    loads, busy, ours, wall = [], -busy_seconds(), -our_seconds(), -time.perf_counter()

    def note(key, result):
        for table, value in zip((times, cpu, memory, others), result):
            table.setdefault(key, []).append(value)

    for r in range(rounds):
        for part in PARTS:
            group = CONTENDERS + (SCALING if part == "whole tree" else [])
            group = list({c["name"]: c for c in group}.values())
            shift = r % len(group)
            for c in group[shift:] + group[:shift]:
                lay_out(part, c.get("halved", False))
                loads.append(os.getloadavg()[0])
                key = f"{c['name']}|{part}"
                note(key, timed(c))
                sizes.setdefault(key, []).append(output_size(part))
        for case in MANY_CASES:
            for c in [kelvor(1), kelvor(CORES)][r % 2:] + [kelvor(1), kelvor(CORES)][:r % 2]:
                note(f"{c['name']}|{case}", large_list_run(case, c))
        print(f"round {r + 1} of {rounds} done after {(time.perf_counter() + wall) / 60:.1f} "
              "minutes", flush=True)
    busy += busy_seconds()
    ours += our_seconds()
    wall += time.perf_counter()
    return {"rounds": rounds, "cores": CORES, "times": times, "cpu": cpu, "memory": memory,
            "sizes": sizes, "others_per_run": others, "others": max(0.0, (busy - ours) / wall),
            "loads": [min(loads), median(loads), max(loads)], "seconds": wall}


def one_by_one(rounds):
    """Seconds (medians of `rounds` runs) kelvor with one worker and with one
    per core takes for each of the large textures ONE_BY_ONE alone, the two
    alternately, and its megapixels."""
    entries = {os.path.basename(e): e for e in part_list("large textures")}
    found = {}
    for name in ONE_BY_ONE:
        times = {1: [], CORES: []}
        for r in range(rounds):
            for jobs in [1, CORES][r % 2:] + [1, CORES][:r % 2]:
                lay_out("large textures", entries=[entries[name]])
                times[jobs].append(timed(kelvor(jobs))[0])
        side = int(re.search(r"large(\d+)", name).group(1))
        found[name] = {"seconds": median(times[1]), "all workers": median(times[CORES]),
                       "megapixels": side * side / 1e6}
    return found


def listed_size(tree):
    """Bytes of the files that `tree`'s kelvor.lst names, in WORK."""
    with open(os.path.join(tree, "kelvor.lst")) as f:
        return sum(os.path.getsize(os.path.join(WORK, e)) for e in f.read().splitlines())


def other_games(rounds):
    """For each of OTHER_GAMES: kelvor's seconds with one worker and with one
    per core (medians of `rounds` runs, alternately), the PNG bytes before,
    after kelvor (the same with either) and after libpng at its defaults on
    kelvor's output (the floor: the same halved pixels)."""
    found = {}
    for package in OTHER_GAMES:
        tree = os.path.join(TREE, package)
        make_real_tree("/", tree, package_pngs(package))
        times, outputs = {1: [], CORES: []}, {}
        for r in range(rounds):
            for jobs in [1, CORES][r % 2:] + [1, CORES][:r % 2]:
                shutil.rmtree(WORK, ignore_errors=True)
                shutil.copytree(tree, WORK)
                run(["sync"])
                times[jobs].append(timed(kelvor(jobs))[0])
                outputs[jobs] = listed_size(tree)
        shutil.rmtree(os.path.join(WORK, "backup"))
        run([FLOOR], cwd=WORK, stdout=subprocess.DEVNULL)
        libpng = listed_size(tree)
        shutil.rmtree(WORK)
        shutil.copytree(tree, WORK)
        found[package] = {"seconds": median(times[1]), "all workers": median(times[CORES]),
                          "before": listed_size(tree), "kelvor": outputs[1],
                          "same with all workers": outputs[1] == outputs[CORES], "libpng": libpng}
        shutil.rmtree(tree)
    return found


def deflate_choices():
    """The compressors an image too large to be held whole could take, on the
    image data of kelvor's output: the largest texture, and the game's."""
    tables = {}
    for label, part, keep in [("the 8192 × 8192 RGBA texture", "large textures", "large8192"),
                              ("the game's textures", "real textures", "")]:
        files = [os.path.join(HALVED[TREE_OF[part]], e) for e in part_list(part)
                 if e.lower().endswith(".png") and keep in e]
        tables[label] = run([CHOICES] + files, capture_output=True, text=True).stdout
    return tables


def memory_budget():
    """The memory kelvor lets whole images hold at once on this machine, by its
    rule: a quarter of it, at most 1 GiB (MiB)."""
    return min(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4, 1 << 30) / (1 << 20)


def med(report, kind, name, part):
    return median(report[kind][f"{name}|{part}"])


def cell(report, name, part):
    t, floor = med(report, "times", name, part), med(report, "times", "floor", part)
    return f"{t:.2f} s ({t / floor:.2f}×), {med(report, 'sizes', name, part):.1f} MB"


def write_performance(report):
    names = [c["name"] for c in CONTENDERS]
    lines = ["Time (ratio to the floor) and the size of the listed files afterwards:", "",
             "| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for part in PARTS:
        lines.append(f"| {LABEL[part]} | " + " | ".join(cell(report, n, part) for n in names) + " |")
    for part in TREES:
        floor = med(report, "cpu", "floor", part)
        lines.append(f"| CPU time, {LABEL[part]} | " + " | ".join(
            f"{med(report, 'cpu', n, part):.2f} s ({med(report, 'cpu', n, part) / floor:.2f}×)"
            for n in names) + " |")
    for part in TREES:
        lines.append(f"| peak memory, {LABEL[part]} | " + " | ".join(
            f"{med(report, 'memory', n, part):.0f} MB" for n in names) + " |")
    one = med(report, "times", "kelvor, 1 worker", "whole tree")
    floor = med(report, "times", "floor", "whole tree")
    lines += ["", "Scaling with workers (generated tree):", "",
              "| workers | time | speed-up over 1 worker | ratio to the floor | CPU time |",
              "|---|---|---|---|---|"]
    for c in SHOWN:
        t = med(report, "times", c["name"], "whole tree")
        lines.append(f"| {c['env']['KELVOR_JOBS']} | {t:.2f} s | {one / t:.2f}× | {t / floor:.2f}× | "
                     f"{med(report, 'cpu', c['name'], 'whole tree'):.2f} s |")
    all_name = kelvor(CORES)["name"]
    lines += ["", f"A list of {MANY_COUNT:,} entries, half 16 × 16 PNGs and half 8 × 8 bitmaps "
              "(in memory, where flushes cost nothing, so that only the handling of the entries "
              "shows): time (CPU time)", "",
              f"| {MANY_COUNT:,} entries | kelvor, 1 worker | {all_name} | {CORES} workers against 1 |",
              "|---|---|---|---|"]
    for case in MANY_CASES:
        t1, tn = (med(report, "times", n, case) for n in ("kelvor, 1 worker", all_name))
        c1, cn = (med(report, "cpu", n, case) for n in ("kelvor, 1 worker", all_name))
        lines.append(f"| {LABEL[case]} | {t1:.2f} s ({c1:.2f} s) | {tn:.2f} s ({cn:.2f} s) | "
                     f"{tn / t1:.2f}× |")
    base = report["one_by_one"][ONE_BY_ONE[0]]
    lines += ["", "Large textures one at a time (kelvor, 1 worker and one per core, alternately; "
              f"median of {report['rounds']}): time per megapixel with one worker against the "
              "2048 × 2048 one's, and the time with all workers, which share the compression of "
              f"the one image. Whole images may hold {report['memory_budget']:.0f} MiB at once "
              "on this machine.", "",
              f"| texture | 1 worker | per megapixel | against 2048 × 2048 | {CORES} workers | "
              "against 1 worker |", "|---|---|---|---|---|---|"]
    for name in ONE_BY_ONE:
        one = report["one_by_one"][name]
        per, base_per = one["seconds"] / one["megapixels"], base["seconds"] / base["megapixels"]
        lines.append(f"| `{name}` | {one['seconds']:.2f} s | {per * 1000:.0f} ms | "
                     f"{per / base_per:.2f}× | {one['all workers']:.2f} s | "
                     f"{one['all workers'] / one['seconds']:.2f}× |")
    lines += ["", "Other games' images (Debian's game-data packages, every PNG): kelvor's PNGs "
              "against libpng's at its defaults for the same halved pixels (the floor on kelvor's "
              f"output), and kelvor's time (median of {report['rounds']}):", "",
              f"| package | PNGs before | kelvor | libpng's defaults | kelvor against libpng | "
              f"1 worker | {CORES} workers | same bytes with both |", "|---|---|---|---|---|---|---|---|"]
    for package, g in report["other_games"].items():
        lines.append(f"| {package} | {g['before'] / 1e6:.2f} MB | {g['kelvor'] / 1e6:.2f} MB | "
                     f"{g['libpng'] / 1e6:.2f} MB | {g['kelvor'] / g['libpng']:.4f}× | "
                     f"{g['seconds']:.2f} s | {g['all workers']:.2f} s | "
                     f"{'yes' if g['same with all workers'] else 'NO'} |")
    for label, table in report["choices"].items():
        lines += ["", f"Compressors for an image too large to be held whole, on {label} as kelvor "
                  "leaves it (`bench/deflate_choices`; zlib at level 6 is what libpng writes):", ""]
        lines += [l for l in table.splitlines() if l.startswith("|")]
    lines += quiet_runs(report)
    for part in TREES:
        lines += ["", f"What each tool's files hold ({LABEL[part]}, checked against the originals):",
                  "", "| tool | exact result | image kinds | PNG chunks added |", "|---|---|---|---|"]
        for name, n in report["notes"][part].items():
            lines.append(f"| {name} | {n['exact']} files | {n['kinds']} | {n['chunks added']} |")
    same = " and ".join(f"{LABEL[p]}: {'yes' if report['identical'][p] else 'NO'}"
                        for p in report["identical"])
    lines += ["", f"kelvor's files with 1 and with {CORES} workers are byte for byte the same "
              f"({same}).", "",
              "Micro-benchmarks (median of 5; bytes per second beside memcpy of the same bytes):", "",
              "| benchmark | speed | memcpy | ratio |", "|---|---|---|---|"]
    for name, speed, base in report["micro"]:
        lines.append(f"| `{name}` | {speed / 1e9:.2f} GB/s | {base / 1e9:.2f} GB/s | {speed / base:.2f} |")
    alone, after = report["after_sample"]["alone"], report["after_sample"]["after sample"]
    lines += ["", "libdeflate on 4 MiB of a drawn image's rows, alone and right after kelvor's ISA-L "
              "sample of the same rows (the sample not timed; `BM_libdeflate_*`, median of 5): "
              "the second must not be slower, or the vector state is left dirty after ISA-L.", "",
              "| libdeflate | speed | against alone |", "|---|---|---|",
              f"| alone | {alone / 1e6:.0f} MB/s | 1.00× |",
              f"| right after the ISA-L sample | {after / 1e6:.0f} MB/s | {after / alone:.2f}× |"]
    low, mid, high = report["loads"]
    rounds = f"{report['rounds']} round{'s' if report['rounds'] > 1 else ''}"
    lines += ["", f"{rounds} on {CORES} cores ({cpu_name()}); the whole "
              f"measurement took {report['minutes']:.0f} minutes. While the rounds ran, other "
              f"processes kept {report['others']:.2f} cores busy on average (load average "
              f"{low:.1f} to {high:.1f}, median {mid:.1f})."]
    path = os.path.join(ROOT, "docs", "performance.md")
    with open(path) as f:
        text = f.read()
    text = re.sub(r"(<!-- bench:begin -->\n).*(<!-- bench:end -->)",
                  lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(2), text, flags=re.S)
    with open(path, "w") as f:
        f.write(text)


QUIET = 0.25  # cores that other processes may keep busy during a quiet run


def quiet_runs(report):
    """The two trees again, from the runs during which the machine was quiet."""
    def quiet(name, part):
        key = f"{name}|{part}"
        return [t for t, o in zip(report["times"][key], report["others_per_run"][key]) if o < QUIET]
    lines = ["", f"The runs alone during which other processes kept less than {QUIET} of a core "
             "busy (a shared machine):", "",
             "| | " + " | ".join(f"quiet runs, {LABEL[p]} | time | ratio to the floor"
                                  for p in TREES) + " |", "|---" * (3 * len(TREES) + 1) + "|"]
    names = [c["name"] for c in CONTENDERS]
    for name in names + [c["name"] for c in SHOWN if c["name"] not in names]:
        row = f"| {name} |"
        for part in TREES:
            if f"{name}|{part}" not in report["times"]:
                row += " | | |"
                continue
            times, floor = quiet(name, part), quiet("floor", part)
            if times and floor:
                row += (f" {len(times)} of {report['rounds']} | {median(times):.2f} s | "
                        f"{median(times) / median(floor):.2f}× |")
            else:
                row += f" {len(times)} of {report['rounds']} | | |"
        lines.append(row)
    return lines


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def draw_chart(report):
    data = os.path.join(TREE, "chart.dat")
    lowest = 1.0
    with open(data, "w") as f:
        for c in CONTENDERS:
            ratios = [med(report, "times", c["name"], p) / med(report, "times", "floor", p)
                      for p in PARTS]
            lowest = min(lowest, *ratios)
            f.write(f'"{c["name"]}" ' + " ".join(f"{r:.3f}" for r in ratios) + "\n")
    # The axis starts at a power of two below the lowest bar: a bar below it
    # would not be drawn at all.
    bottom = 2.0 ** math.floor(math.log2(lowest * 0.9))
    script = f"""
set terminal pngcairo size 1400,440 font ",10"
set output "{os.path.join(ROOT, 'bench', 'chart.png')}"
set title "Time relative to the floor (median of {report['rounds']} rounds; lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y 2
set yrange [{bottom}:*]
set grid ytics
set key top left
set xtics noenhanced
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot "{data}" using 2:xtic(1) title "{LABEL[PARTS[0]]}", "" using 3 title "{LABEL[PARTS[1]]}", \\
     "" using 4 title "{LABEL[PARTS[2]]}", "" using 5 title "{LABEL[PARTS[3]]}"
"""
    run(["gnuplot"], input=script, text=True)


if __name__ == "__main__":
    main()
