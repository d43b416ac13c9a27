"""Every core, and no copy: the table of the goals for -j and the kernel's fast paths.

- 48 photograph-like 1200 x 900 images to PNG in one run: the default (every core) against -j 1;
- one 6000 x 6000 24-bit photograph to PNG: -j 2 against -j 1;
- an 8000 x 8000 8-bit gray image into a pipe, `ileaf2pnm F | cat > /dev/null` as a shell
  runs it, against `cat F | cat > /dev/null`: unpinned, and with both pipelines pinned to one
  CPU; with -o (synced, renamed) against `cp F OUT && sync OUT`.

Each pair runs alternately, --runs times; the figures are medians, and the ratio is the first
command's median over the second's. The machine's processor is named with the table.

usage: cores_bench.py CONVERTER MAKE_BENCH_IMAGE MAKE_REALISTIC_IMAGE DATA [--runs N]
"""
import argparse
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import time


def processor():
    for line in open("/proc/cpuinfo", encoding="utf-8"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def seconds(command, before=None):
    """Seconds for one run of COMMAND (a shell line), after BEFORE (not timed)."""
    if before:
        before()
    start = time.perf_counter()
    subprocess.run(["sh", "-c", command], check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(runs, first, second, before=None):
    """Medians of FIRST and SECOND, run one after the other RUNS times."""
    a, b = [], []
    for _ in range(runs):
        a.append(seconds(first, before))
        b.append(seconds(second, before))
    return statistics.median(a), statistics.median(b)


def main():
    parser = argparse.ArgumentParser()
    for name in ("converter", "make_image", "make_realistic", "data"):
        parser.add_argument(name)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    data = pathlib.Path(args.data)
    program = str(pathlib.Path(args.converter).resolve())
    photos = data / "photos"
    photos.mkdir(parents=True, exist_ok=True)
    one_photo = photos / "p00.img"
    if not one_photo.exists():
        subprocess.run([args.make_realistic, "rgb-photo", "1200", "900", str(one_photo)],
                       check=True)
    for i in range(1, 48):
        copy = photos / f"p{i:02d}.img"
        if not copy.exists():
            shutil.copyfile(one_photo, copy)
    large = data / "rgb-photo-6000x6000.img"
    if not large.exists():
        subprocess.run([args.make_realistic, "rgb-photo", "6000", "6000", str(large)],
                       check=True)
    gray = data / "gray-8000x8000.img"
    if not gray.exists():
        subprocess.run([args.make_image, "gray", "8000", "8000", str(gray)], check=True)
    out = data / "out"

    def clear():
        shutil.rmtree(out, ignore_errors=True)
        for name in ("gray.pnm", "gray-copy.img"):
            (data / name).unlink(missing_ok=True)

    # A warm page cache for every input, as in a run that reads them a second time.
    for path in [gray, large] + sorted(photos.iterdir()):
        path.read_bytes()
    rows = []
    # Every photograph in the run is a copy of one: each costs the same.
    batch = f"'{program}' --png --no-progress --output-dir-flat '{out}' '{photos}'/*.img"
    rows.append(("48 photographs 1200x900 to PNG: default (every core) / -j 1",
                 *compare(args.runs, batch, batch.replace("--png", "--png -j 1"), clear), 0.6))
    single = f"'{program}' --png {{}} '{large}' > /dev/null"
    rows.append(("one 6000x6000 24-bit photograph to PNG: -j 2 / -j 1",
                 *compare(args.runs, single.format("-j 2"), single.format("-j 1")), 0.65))
    ours = f"'{program}' '{gray}' | cat > /dev/null"
    theirs = f"cat '{gray}' | cat > /dev/null"
    rows.append(("8000x8000 gray into a pipe, unpinned: ileaf2pnm / cat",
                 *compare(args.runs, ours, theirs), 0.8))
    pinned = "taskset -c 0 sh -c \"{}\""
    rows.append(("8000x8000 gray into a pipe, pinned to one CPU: ileaf2pnm / cat",
                 *compare(args.runs, pinned.format(ours), pinned.format(theirs)), 1.0))
    synced = f"'{program}' -o '{data / 'gray.pnm'}' '{gray}'"
    copied = f"cp '{gray}' '{data / 'gray-copy.img'}' && sync '{data / 'gray-copy.img'}'"
    rows.append(("8000x8000 gray with -o (synced) / cp F OUT && sync OUT",
                 *compare(args.runs, synced, copied, clear), 1.2))
    clear()

    print(f"{processor()}, {os.cpu_count()} CPUs, Linux {platform.release()}; "
          f"medians of {args.runs} runs each, alternating")
    print()
    print("| what | first (s) | second (s) | ratio | goal |")
    print("|---|---|---|---|---|")
    for text, first, second, goal in rows:
        ratio = first / second
        mark = "met" if ratio <= goal else "MISSED"
        print(f"| {text} | {first:.3f} | {second:.3f} | {ratio:.2f} | <= {goal} ({mark}) |")


if __name__ == "__main__":
    main()
