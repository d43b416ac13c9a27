"""Times whole-archive conversions: one ileaf2pnm process over a tree, against cp -r of the
same tree (alone, and followed by sync -f, which makes it as durable as our outputs), the
same process with its sync calls made no-ops by eatmydata (what durability costs), the
one-process-per-file shell loop and ileaf2pnm-tree; a flat run with 5,000 name clashes
against the same run without; and the peak resident memory of one process over 30 and over
30,000 files. Needs Debian's eatmydata.

Two trees: 3000 small images (the eight sample kinds, 100 in each of 30 folders), and 400
realistic ones (100 each of 2000x2000 gray, 1200x1000 24-bit, 5100x6600 1-bit, 1600x1200
colormap). Every timed command runs from a warm page cache and writes into a fresh folder;
the figure is the median of the runs.

usage: batch_bench.py CONVERTER TREE_SCRIPT MAKE_BENCH_IMAGE MAKE_SAMPLES DATA_FOLDER
                      [--runs N] [--small-only]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

REALISTIC = [("gray", 2000, 2000), ("rgb", 1200, 1000), ("bitmap", 5100, 6600),
             ("mapped", 1600, 1200)]


def run(command, **kwargs):
    """Seconds of one command, which must end with status 0 or 1 (some inputs fail)."""
    start = time.perf_counter()
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            **kwargs).returncode
    seconds = time.perf_counter() - start
    if status not in (0, 1):
        raise SystemExit(f"{command} failed: {status}")
    return seconds


def timed(commands, output, runs):
    """Median seconds of each (command, options) pair. The commands take turns in every
    round, so that a machine whose speed drifts slows them alike; the output folder is
    removed, and what was written reaches the disk, before each run."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, (command, options) in enumerate(commands):
            shutil.rmtree(output, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            times[i].append(run(command, **options))
    return [statistics.median(t) for t in times]


def make_small_tree(make_samples, folder):
    if folder.exists():
        return
    samples = folder.parent / "samples"
    subprocess.run([make_samples, samples], check=True)
    kinds = sorted(samples.glob("*.img"))
    for d in range(30):
        sub = folder / f"volume{d:02}"
        sub.mkdir(parents=True)
        for i in range(100):
            shutil.copyfile(kinds[i % len(kinds)], sub / f"figure{i:03}.img")


def make_realistic_tree(make_image, folder):
    if folder.exists():
        return
    for layout, width, height in REALISTIC:
        sub = folder / layout
        sub.mkdir(parents=True)
        first = sub / "page000.img"
        subprocess.run([make_image, layout, str(width), str(height), first], check=True)
        for i in range(1, 100):
            shutil.copyfile(first, sub / f"page{i:03}.img")


def shell_loop(converter):
    return ["bash", "-c", 'cd "$1" && find src -type f | while IFS= read -r f; do '
            'mkdir -p "out/${f%/*}"; "$0" "$f" > "out/${f%.*}.pnm" || echo "$f" >> failed.txt; '
            'done', converter]


def main():
    parser = argparse.ArgumentParser()
    for name in ("converter", "tree_script", "make_image", "make_samples", "data"):
        parser.add_argument(name)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--small-only", action="store_true")
    args = parser.parse_args()
    converter = os.path.abspath(args.converter)
    tree_script = os.path.abspath(args.tree_script)
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, ILEAF2PNM=converter)

    rows = []
    small = data / "small"
    make_small_tree(args.make_samples, small / "src")
    one = [converter, "-r", "--output-dir-mirror", "out", "src"]
    unsynced = ["eatmydata"] + one
    run(["cp", "-r", "src", "warm"], cwd=small)
    shutil.rmtree(small / "warm")
    cp, cp_sync, single, single_unsynced, tree = timed(
        [(["cp", "-r", "src", "out"], {"cwd": small}),
         (["bash", "-c", "cp -r src out && sync -f out"], {"cwd": small}),
         (one, {"cwd": small}),
         (unsynced, {"cwd": small}),
         ([tree_script, "src", "out"], {"cwd": small, "env": env})],
        small / "out", args.runs)
    loop, = timed([(shell_loop(converter) + [str(small)], {})], small / "out", 1)
    rows.append(("3000 small, cp -r", cp, 1.0))
    rows.append(("3000 small, cp -r, then sync -f", cp_sync, cp_sync / cp))
    rows.append(("3000 small, one process (-r --output-dir-mirror)", single, single / cp))
    rows.append(("3000 small, one process, sync calls made no-ops", single_unsynced,
                 single_unsynced / cp))
    print(f"one process takes {single / cp_sync:.2f}x cp -r then sync -f; syncing costs "
          f"{single / single_unsynced:.2f}x the same run unsynced")
    rows.append(("3000 small, ileaf2pnm-tree (2 jobs)", tree, tree / cp))
    rows.append(("3000 small, shell loop, one process a file", loop, loop / cp))
    print(f"one process is {loop / single:.0f}x faster than the shell loop; the tree script "
          f"takes {tree / single:.2f}x the one process")

    if not args.small_only:
        big = data / "realistic"
        make_realistic_tree(args.make_image, big / "src")
        run(one, cwd=big)  # warms the cache and leaves an output tree to copy
        shutil.rmtree(big / "converted", ignore_errors=True)
        os.rename(big / "out", big / "converted")
        cp_out, cp_out_sync, single_big, single_big_unsynced, tree_big = timed(
            [(["cp", "-r", "converted", "out"], {"cwd": big}),
             (["bash", "-c", "cp -r converted out && sync -f out"], {"cwd": big}),
             (one, {"cwd": big}), (unsynced, {"cwd": big}),
             ([tree_script, "src", "out", "-j", "2"], {"cwd": big, "env": env})],
            big / "out", args.runs)
        rows.append(("400 realistic, cp -r of the output tree", cp_out, 1.0))
        rows.append(("400 realistic, cp -r of the output tree, then sync -f", cp_out_sync,
                     cp_out_sync / cp_out))
        rows.append(("400 realistic, one process", single_big, single_big / cp_out))
        rows.append(("400 realistic, one process, sync calls made no-ops", single_big_unsynced,
                     single_big_unsynced / cp_out))
        rows.append(("400 realistic, ileaf2pnm-tree -j 2", tree_big, tree_big / cp_out))
        print(f"ileaf2pnm-tree -j 2 takes {tree_big / single_big:.2f}x the one process")

    clashes = data / "clashes"
    for name, second in (("with", "f"), ("without", "g")):
        folder = clashes / name
        if folder.exists():
            continue
        kinds = sorted((small / "samples").glob("*.img"))
        for part, stem in (("a", "f"), ("b", second)):
            (folder / part).mkdir(parents=True)
            for i in range(5000):
                shutil.copyfile(kinds[i % len(kinds)], folder / part / f"{stem}{i}.img")
    with_clashes, without = timed(
        [([converter, "--output-dir-flat", "../out", "-r", "a", "b"], {"cwd": clashes / "with"}),
         ([converter, "--output-dir-flat", "../out", "-r", "a", "b"],
          {"cwd": clashes / "without"})],
        clashes / "out", args.runs)
    print(f"2 x 5000 files into one flat folder: {with_clashes:.3f} s with 5000 name clashes, "
          f"{without:.3f} s without ({with_clashes / without:.2f}x)")

    print()
    print("| run | seconds (median) | x cp -r |")
    print("|---|---|---|")
    for name, seconds, ratio in rows:
        print(f"| {name} | {seconds:.3f} | {ratio:.2f} |")

    print()
    print("| files | peak RSS KiB |")
    print("|---|---|")
    for count in (30, 30000):
        folder = data / f"many{count}"
        if not folder.exists():
            kinds = sorted((small.parent / "small" / "samples").glob("*.img"))
            for i in range(count):
                sub = folder / f"d{i // 1000}"
                sub.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(kinds[i % len(kinds)], sub / f"f{i}.img")
        shutil.rmtree(folder.parent / f"out{count}", ignore_errors=True)
        # Through time(1): a child forked from this Python would count Python's pages too.
        measured = subprocess.run(["/usr/bin/time", "-f", "%M", converter, "-r",
                                   "--output-dir-flat", f"out{count}", folder.name],
                                  cwd=folder.parent, capture_output=True, text=True)
        print(f"| {count} | {measured.stderr.split()[-1]} |")


if __name__ == "__main__":
    main()
