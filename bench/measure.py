#!/usr/bin/python3
# Times kelvor (one worker and one per core), the floor and the peers on fresh
# copies of the benchmark tree, alternately over several rounds, checks every
# tool's result, and writes the medians and ratios into README.md's
# performance section and the bar chart bench/chart.png. Run by bench/run.
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
TREE = os.path.join(BUILD, "tree")
PRISTINE = os.path.join(TREE, "pristine")
HALVED = os.path.join(TREE, "halved")  # the tree as kelvor leaves it, without backups
WORK = os.path.join(TREE, "work")
KELVOR = os.path.join(BUILD, "kelvor")
FLOOR = os.path.join(BUILD, "bench", "kelvor_floor")
MICRO = os.path.join(BUILD, "bench", "kelvor_micro")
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
    {"name": "floor on kelvor's output", "command": [FLOOR], "tree": HALVED},
    {"name": "ImageMagick", "command": ["bash", "-c", BACKUP + MOGRIFY]},
    {"name": "GraphicsMagick", "command": ["bash", "-c", BACKUP + GM]},
    {"name": "Pillow", "command": ["/usr/bin/python3", os.path.join(ROOT, "bench", "pillow_halve.py")]},
]
PEERS = [c for c in CONTENDERS if c["command"][0] != FLOOR]
# Worker counts for the scaling, on the whole tree only.
SCALING = [kelvor(j) for j in range(1, 2 * CORES + 1)]
PARTS = ["PNG part", "bitmap part", "whole tree"]


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def part_list(part):
    with open(os.path.join(PRISTINE, "kelvor.lst")) as f:
        entries = f.read().splitlines()
    keep = {"PNG part": lambda e: e.lower().endswith(".png"),
            "bitmap part": lambda e: not e.lower().endswith(".png"),
            "whole tree": lambda e: True}[part]
    return "".join(e + "\n" for e in entries if keep(e))


def lay_out(part, tree=PRISTINE):
    """A fresh copy of `tree` whose kelvor.lst names the part, on disk."""
    shutil.rmtree(WORK, ignore_errors=True)
    run(["cp", "-a", tree, WORK])
    with open(os.path.join(WORK, "kelvor.lst"), "w") as f:
        f.write(part_list(part))
    run(["sync"])


def timed(contender):
    """Wall seconds, CPU seconds, peak resident memory (MB) of one run in WORK,
    and how many cores other processes kept busy meanwhile."""
    env = dict(os.environ, **contender.get("env", {}))
    usage = os.path.join(TREE, "usage")
    busy = busy_seconds()
    start = time.perf_counter()
    run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage] + contender["command"], cwd=WORK,
        env=env, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    busy = busy_seconds() - busy
    with open(usage) as f:
        user, system, peak = f.read().split()[-3:]
    used = float(user) + float(system)
    return seconds, used, int(peak) / 1024, max(0.0, busy - used) / seconds


def check(contender):
    lay_out("whole tree")
    timed(contender)
    out = run(["/usr/bin/python3", os.path.join(ROOT, "bench", "check.py"), PRISTINE, WORK],
              capture_output=True, text=True).stdout
    return dict(line.split(": ", 1) for line in out.splitlines())


def make_halved_tree():
    """kelvor's output with 1 and with all workers; True when they are the same."""
    lay_out("whole tree")
    timed(kelvor(1))
    shutil.rmtree(os.path.join(WORK, "backup"))
    shutil.rmtree(HALVED, ignore_errors=True)
    os.rename(WORK, HALVED)
    lay_out("whole tree")
    timed(kelvor(CORES))
    shutil.rmtree(os.path.join(WORK, "backup"))
    return subprocess.run(["diff", "-r", "-q", HALVED, WORK], stdout=subprocess.DEVNULL).returncode == 0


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
        if "memcpy" in name:
            continue
        base = ("BM_memcpy_bitmap" if "bmp" in name else "BM_memcpy_pixels") + name[name.index("/"):]
        rows.append((name, speed, found[base]))
    return rows


def median(values):
    return statistics.median(values)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    notes = {c["name"]: check(c) for c in PEERS}
    identical = make_halved_tree()
    times, cpu, memory, others = {}, {}, {}, {}  # "name|part" -> [per round]
    loads, busy, ours, wall = [], -busy_seconds(), -our_seconds(), -time.perf_counter()
    for r in range(rounds):
        for part in PARTS:
            group = CONTENDERS + (SCALING if part == "whole tree" else [])
            group = list({c["name"]: c for c in group}.values())
            shift = r % len(group)
            for c in group[shift:] + group[:shift]:
                lay_out(part, c.get("tree", PRISTINE))
                loads.append(os.getloadavg()[0])
                key = f"{c['name']}|{part}"
                seconds, used, peak, other = timed(c)
                times.setdefault(key, []).append(seconds)
                cpu.setdefault(key, []).append(used)
                memory.setdefault(key, []).append(peak)
                others.setdefault(key, []).append(other)
        print(f"round {r + 1} of {rounds} done", flush=True)
    busy += busy_seconds()
    ours += our_seconds()
    wall += time.perf_counter()
    report = {"rounds": rounds, "cores": CORES, "times": times, "cpu": cpu, "memory": memory,
              "others_per_run": others, "notes": notes, "identical": identical, "others": max(0.0, (busy - ours) / wall),
              "loads": [min(loads), median(loads), max(loads)], "micro": micro()}
    with open(os.path.join(ROOT, "bench", "results.json"), "w") as f:
        json.dump(report, f, indent=1)
    write_readme(report)
    draw_chart(report)


def med(report, kind, name, part):
    return median(report[kind][f"{name}|{part}"])


def write_readme(report):
    names = [c["name"] for c in CONTENDERS]
    lines = ["| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for part in PARTS:
        floor = med(report, "times", "floor", part)
        lines.append(f"| {part} | " + " | ".join(
            f"{med(report, 'times', n, part):.2f} s ({med(report, 'times', n, part) / floor:.2f}×)"
            for n in names) + " |")
    floor = med(report, "cpu", "floor", "whole tree")
    lines.append("| CPU time, whole tree | " + " | ".join(
        f"{med(report, 'cpu', n, 'whole tree'):.2f} s ({med(report, 'cpu', n, 'whole tree') / floor:.2f}×)"
        for n in names) + " |")
    lines.append("| peak memory, whole tree | " + " | ".join(
        f"{med(report, 'memory', n, 'whole tree'):.0f} MB" for n in names) + " |")
    one = med(report, "times", "kelvor, 1 worker", "whole tree")
    floor = med(report, "times", "floor", "whole tree")
    lines += ["", "Scaling with workers (whole tree):", "",
              "| workers | time | speed-up over 1 worker | ratio to the floor | CPU time |",
              "|---|---|---|---|---|"]
    for c in SCALING:
        t = med(report, "times", c["name"], "whole tree")
        lines.append(f"| {c['env']['KELVOR_JOBS']} | {t:.2f} s | {one / t:.2f}× | {t / floor:.2f}× | "
                     f"{med(report, 'cpu', c['name'], 'whole tree'):.2f} s |")
    lines += quiet_runs(report)
    lines += ["", "What each tool's files hold (whole tree, checked against the originals):", "",
              "| tool | exact v >> 1 in red and green, rest kept | image kinds | PNG chunks added |",
              "|---|---|---|---|"]
    for name, n in report["notes"].items():
        lines.append(f"| {name} | {n['exact']} files | {n['kinds']} | {n['chunks added']} |")
    lines += ["", f"kelvor's files with 1 and with {CORES} workers are byte for byte the same: "
              f"{'yes' if report['identical'] else 'NO'}.", "",
              "Micro-benchmarks (median of 5; bytes per second beside memcpy of the same bytes):", "",
              "| benchmark | speed | memcpy | ratio |", "|---|---|---|---|"]
    for name, speed, base in report["micro"]:
        lines.append(f"| `{name}` | {speed / 1e9:.2f} GB/s | {base / 1e9:.2f} GB/s | {speed / base:.2f} |")
    low, mid, high = report["loads"]
    lines += ["", f"{report['rounds']} rounds on {CORES} cores ({cpu_name()}); while they ran, other "
              f"processes kept {report['others']:.2f} cores busy on average (load average "
              f"{low:.1f} to {high:.1f}, median {mid:.1f})."]
    path = os.path.join(ROOT, "README.md")
    with open(path) as f:
        text = f.read()
    text = re.sub(r"(<!-- bench:begin -->\n).*(<!-- bench:end -->)",
                  lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(2), text, flags=re.S)
    with open(path, "w") as f:
        f.write(text)


QUIET = 0.25  # cores that other processes may keep busy during a quiet run


def quiet_runs(report):
    """The whole tree again, from the runs during which the machine was quiet."""
    def quiet(name):
        key = f"{name}|whole tree"
        return [t for t, o in zip(report["times"][key], report["others_per_run"][key]) if o < QUIET]
    floor = quiet("floor")
    if not floor:
        return ["", "No run of the floor had a quiet machine."]
    lines = ["", f"The whole tree from the runs alone during which other processes kept less than "
             f"{QUIET} of a core busy (a shared machine):", "",
             "| | quiet runs | time | ratio to the floor |", "|---|---|---|---|"]
    for name in [c["name"] for c in CONTENDERS] + [c["name"] for c in SCALING[2:]]:
        times = quiet(name)
        if times:
            lines.append(f"| {name} | {len(times)} of {report['rounds']} | {median(times):.2f} s | "
                         f"{median(times) / median(floor):.2f}× |")
        else:
            lines.append(f"| {name} | 0 of {report['rounds']} | | |")
    return lines


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def draw_chart(report):
    data = os.path.join(TREE, "chart.dat")
    with open(data, "w") as f:
        for c in CONTENDERS:
            ratios = [med(report, "times", c["name"], p) / med(report, "times", "floor", p)
                      for p in PARTS]
            f.write(f'"{c["name"]}" ' + " ".join(f"{r:.3f}" for r in ratios) + "\n")
    script = f"""
set terminal pngcairo size 1400,440 font ",10"
set output "{os.path.join(ROOT, 'bench', 'chart.png')}"
set title "Time relative to the floor (median of {report['rounds']} rounds; lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y 2
set yrange [0.25:*]
set grid ytics
set key top left
set xtics noenhanced
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot "{data}" using 2:xtic(1) title "PNG part", "" using 3 title "bitmap part", "" using 4 title "whole tree"
"""
    run(["gnuplot"], input=script, text=True)


if __name__ == "__main__":
    main()
