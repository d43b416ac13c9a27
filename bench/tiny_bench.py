"""Times builds of the converter over many tiny images into a mirror, turn by turn.

3,000 images of 64 x 32 (24-bit, gray and 1-bit, a third each) in 30 folders are converted
with -r into a fresh output folder below OUTPUT_ROOT (a tmpfs leaves the disk out; a folder on
disk keeps its syncs). Each round runs every build once, in turn, so that a machine whose
speed drifts slows them alike. Prints the median wall, user and system time of each build and
its wall time over the first build's. A build is a path, optionally followed by its own
options after commas: "/path/ileaf2pnm,-j,1".

usage: tiny_bench.py MAKE_BENCH_IMAGE TREE OUTPUT_ROOT [--runs N] BUILD...
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

LAYOUTS = ("rgb", "gray", "bitmap")


def make_tree(maker, tree):
    if (tree / "v29" / "f2999.img").exists():
        return
    shutil.rmtree(tree, ignore_errors=True)
    firsts = {}
    for layout in LAYOUTS:
        first = tree / f"first-{layout}.img"
        tree.mkdir(parents=True, exist_ok=True)
        subprocess.run([maker, layout, "64", "32", str(first)], check=True)
        firsts[layout] = first
    for i in range(3000):
        folder = tree / f"v{i // 100:02}"
        folder.mkdir(exist_ok=True)
        shutil.copyfile(firsts[LAYOUTS[i % 3]], folder / f"f{i:04}.img")
    for first in firsts.values():
        first.unlink()


def one_run(command, tree_name, output):
    """Wall, user and system seconds of one run into a fresh output folder. posix_spawn and
    wait4: the child's own times, none of this program's."""
    shutil.rmtree(output, ignore_errors=True)
    start = time.perf_counter()
    pid = os.posix_spawn(command[0],
                         command + ["-r", "--output-dir-mirror", str(output), tree_name],
                         os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command} exited with {status}")
    return wall, usage.ru_utime, usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("maker")
    parser.add_argument("tree", type=pathlib.Path)
    parser.add_argument("output_root", type=pathlib.Path)
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--runs", type=int, default=31)
    args = parser.parse_args()
    make_tree(args.maker, args.tree)
    commands = [[str(pathlib.Path(b.split(",")[0]).resolve()), *b.split(",")[1:]]
                for b in args.builds]
    output = args.output_root.resolve() / "tiny-bench-out"
    # Walked from its parent, by its last part, as a user names a tree.
    os.chdir(args.tree.resolve().parent)
    tree_name = args.tree.resolve().name
    times = [([], [], []) for _ in commands]
    for _ in range(args.runs):
        for command, measured in zip(commands, times):
            for series, value in zip(measured, one_run(command, tree_name, output)):
                series.append(value)
    shutil.rmtree(output, ignore_errors=True)
    first = statistics.median(times[0][0])
    for build, (wall, user, system) in zip(args.builds, times):
        print(f"{build}: wall {statistics.median(wall) * 1e3:.1f} ms "
              f"({statistics.median(wall) / first:.3f}), user "
              f"{statistics.median(user) * 1e3:.1f} ms, system "
              f"{statistics.median(system) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
