#!/usr/bin/python3
# Times the Windows programs under Wine beside the Linux program, alternately
# over several rounds: the 32-bit kelvor.exe under 32-bit Wine, the 64-bit
# kelvor64.exe under 64-bit Wine (each in a Wine prefix of its own, with a
# persistent server, so that a program starts in milliseconds), on two large
# textures (4096 x 4096 and 2048 x 2048 RGBA) with one worker, every program
# pinned to the same processor, and on a list of 300 of the game's textures
# all converted before (skipped), its text going to NUL and to a file, each
# program in a tree of its own whose record it wrote itself. With
# --before DIR (as often as wanted), the kelvor.exe and kelvor64.exe in DIR
# (an earlier build, named by the folder's name) run beside them. Writes the
# medians into docs/performance.md and prints them. Run by bench/run after
# measure.py (it needs its trees); alone:
#   bench/windows.py [ROUNDS] [--before DIR]...
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from measure import BUILD, GAME, KELVOR, LARGE, ROOT, TREE, run

DIST = os.path.join(ROOT, "dist")
WINE = os.path.join(BUILD, "wine")  # the two Wine prefixes
TEXTURES = ["large4096rgba0.png", "large2048rgba0.png"]
SPRITES = 300
CASES = ["two large textures, 1 worker, 1 processor", "300 entries skipped, text to NUL",
         "300 entries skipped, text to a file"]
WIDTHS = {32: ("/usr/lib/wine/wine", "/usr/lib/wine/wineserver", "win32"),
          64: ("/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64", "win64")}


def wine_env(bits):
    return dict(os.environ, WINEPREFIX=os.path.join(WINE, str(bits)), WINEARCH=WIDTHS[bits][2],
                WINEDEBUG="-all", WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml=")


def start_wine(bits):
    """A persistent server and a prefix made once: True when Wine runs."""
    wine, server, _ = WIDTHS[bits]
    env = wine_env(bits)
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    try:
        run([server, "-p"], env=env)
        run([wine, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        return True
    except (OSError, subprocess.CalledProcessError):
        return False


def programs(before):
    found = [{"name": "Linux kelvor", "command": [KELVOR], "env": dict(os.environ)}]
    earlier = [(os.path.basename(os.path.normpath(f)) + ": ", f) for f in before]
    for label, folder in [("", DIST)] + earlier:
        for bits, exe in [(32, "kelvor.exe"), (64, "kelvor64.exe")]:
            found.append({"name": f"{label}{exe} ({bits}-bit Wine)",
                          "command": [WIDTHS[bits][0], os.path.join(folder, exe)],
                          "env": wine_env(bits)})
    return found


def lay_out(where, files):
    """`files` ({entry: source}) freshly copied under `where`, with their list."""
    shutil.rmtree(where, ignore_errors=True)
    for entry, source in files.items():
        os.makedirs(os.path.dirname(os.path.join(where, entry)), exist_ok=True)
        shutil.copyfile(source, os.path.join(where, entry))
    with open(os.path.join(where, "kelvor.lst"), "w") as f:
        f.write("".join(e + "\n" for e in files))
    run(["sync"])


def textures():
    with open(os.path.join(LARGE, "kelvor.lst")) as f:
        entries = {os.path.basename(e): e for e in f.read().splitlines()}
    return {entries[n]: os.path.join(LARGE, entries[n]) for n in TEXTURES}


def sprites():
    """The first SPRITES of the game's PNGs, in the generated tree's folders."""
    found = sorted(os.path.relpath(os.path.join(d, f), GAME)
                   for d, _, files in os.walk(GAME) for f in files if f.endswith(".png"))
    folders = ["data/images", "data/models/club/tex", "data/models/world/castle/tex"]
    return {f"{folders[i % len(folders)]}/{p.replace('/', '-')}": os.path.join(GAME, p)
            for i, p in enumerate(found[:SPRITES])}


def timed(program, where, case, out):
    env = dict(program["env"])
    command = program["command"]
    if case == CASES[0]:
        env["KELVOR_JOBS"] = "1"
        command = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] + command
    start = time.perf_counter()
    with open(out if case == CASES[2] else os.devnull, "w") as text:
        run(command, cwd=where, env=env, stdout=text)
    return time.perf_counter() - start


def skipped_trees(work, contenders):
    """Each program's own tree of the sprites, all converted before, and run
    over once untimed: the record of what kelvor wrote then holds the files'
    states as that program sees them, as it does on a user's machine."""
    trees = {}
    for i, program in enumerate(contenders):
        where = os.path.join(work, f"skipped{i}")
        lay_out(where, sprites())
        run([KELVOR], cwd=where, stdout=subprocess.DEVNULL)
        run(program["command"], cwd=where, env=program["env"], stdout=subprocess.DEVNULL)
        trees[program["name"]] = where
    return trees


def measure(rounds, before):
    contenders = programs(before)
    work = tempfile.mkdtemp(dir=TREE)
    skipped = skipped_trees(work, contenders)
    times = {}
    for r in range(rounds):
        shift = r % len(contenders)
        for program in contenders[shift:] + contenders[:shift]:
            for case in CASES:
                where = skipped[program["name"]]
                if case == CASES[0]:
                    where = os.path.join(work, "large")
                    lay_out(where, textures())
                try:
                    seconds = timed(program, where, case, os.path.join(work, "text"))
                except subprocess.CalledProcessError as failed:
                    seconds = f"fails (exit {failed.returncode})"  # the other rows still count
                times.setdefault((program["name"], case), []).append(seconds)
        print(f"windows: round {r + 1} of {rounds} done", flush=True)
    shutil.rmtree(work)
    return contenders, times


def table(contenders, times, rounds):
    """The medians; a cell where a run failed says how it failed instead."""
    failed = {k: next((t for t in v if isinstance(t, str)), None) for k, v in times.items()}
    median = {k: statistics.median(v) for k, v in times.items() if not failed[k]}
    base = "kelvor64.exe (64-bit Wine)"

    def cell(name, case):
        if failed[name, case]:
            return failed[name, case]
        if (base, case) not in median:
            return f"{median[name, case]:.2f} s"
        return f"{median[name, case]:.2f} s ({median[name, case] / median[base, case]:.2f}×)"

    lines = [f"Under Wine, medians of {rounds} rounds; the ratio is to `{base}`:", "",
             "| program | " + " | ".join(CASES) + " |", "|---" * (len(CASES) + 1) + "|"]
    for c in contenders:
        lines.append(f"| {c['name']} | " + " | ".join(cell(c["name"], case) for case in CASES) + " |")
    return lines


def write_doc(lines):
    path = os.path.join(ROOT, "docs", "performance.md")
    with open(path) as f:
        text = f.read()
    begin, end = "<!-- bench-windows:begin -->\n", "<!-- bench-windows:end -->"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        text = head + begin + "\n".join(lines) + "\n" + end + rest.split(end, 1)[1]
        with open(path, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--before", action="append", default=[],
                        help="a folder with an earlier kelvor.exe and kelvor64.exe")
    args = parser.parse_args()
    run(["scripts/build-windows"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["scripts/build-windows", "64"], cwd=ROOT, stdout=subprocess.DEVNULL)
    if not (start_wine(32) and start_wine(64)):
        print("windows: Wine does not run here: no rows for the Windows programs")
        return
    try:
        contenders, times = measure(args.rounds, args.before)
    finally:
        for bits in WIDTHS:
            subprocess.run([WIDTHS[bits][1], "-k"], env=wine_env(bits), stderr=subprocess.DEVNULL)
    lines = table(contenders, times, args.rounds)
    write_doc(lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
