"""Times a rerun over an archive already converted: builds against each other, each over a tree
its own earlier run converted (a record is read by the version that wrote it), and a rerun
of the last build over a copy of the tree whose every input was touched since (each input's
checksum then read and compared).

3000 small images (the eight sample kinds, 100 in each of 30 folders). The builds take turns
in every round, from a warm page cache; the figure is the median of the runs and the ratio to
the first build's.

usage: rerun_bench.py MAKE_SAMPLES DATA_FOLDER BUILD... [--runs N] [--report]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import time

from batch_bench import make_small_tree


def seconds(command, cwd):
    start = time.perf_counter()
    status = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    if status not in (0, 1):
        raise SystemExit(f"{command} failed: {status}")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("make_samples")
    parser.add_argument("data")
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--report", action="store_true", help="every run with --report")
    args = parser.parse_args()
    data = pathlib.Path(args.data).resolve()
    small = data / "small"
    make_small_tree(args.make_samples, small / "src")
    builds = [os.path.abspath(b) for b in args.builds]

    if not (small / "touched").exists():
        subprocess.run(["cp", "-r", "src", "touched"], cwd=small, check=True)

    def command(build, i, source="src"):
        line = [build, "-r", "--output-dir-mirror", f"rerun-{source}{i}", source]
        if args.report:
            line += ["--report", f"rerun-{source}{i}.jsonl"]
        return line

    for i, build in enumerate(builds):
        seconds(command(build, i), small)
    seconds(command(builds[-1], 0, "touched"), small)
    times = [[] for _ in builds] + [[]]
    for _ in range(args.runs):
        for i, build in enumerate(builds):
            times[i].append(seconds(command(build, i), small))
        subprocess.run(["find", "touched", "-type", "f", "-exec", "touch", "{}", "+"],
                       cwd=small, check=True)
        times[-1].append(seconds(command(builds[-1], 0, "touched"), small))
    base = statistics.median(times[0])
    for i, build in enumerate(builds):
        median = statistics.median(times[i])
        print(f"{build}: rerun of 3000 small images {median * 1000:.1f} ms "
              f"({median / base:.3f}x the first)")
    touched = statistics.median(times[-1])
    print(f"{builds[-1]}: every input touched since {touched * 1000:.1f} ms "
          f"({touched / base:.3f}x the first)")


if __name__ == "__main__":
    main()
