"""Times ileaf2pnm against cat through the same pipe, pinned to one CPU.

For each layout: the converter reading a large Interleaf image and writing through a pipe to
cat > /dev/null, against cat of a file of the output's size through the same pipe; runs
alternate and the medians are compared. Also: peak resident memory for a large and a tiny
image, and the start-up time of a tiny image against cat of a tiny file.

usage: pipe_bench.py CONVERTER MAKE_BENCH_IMAGE DATA_FOLDER [--runs N] [--size N]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

CPU = 0  # one CPU: repeatable figures, no cross-CPU pipe hand-offs


def pin():
    os.sched_setaffinity(0, {CPU})


def bench_images(data, size):
    """(layout, width, height, image, output) for each layout, an odd width among them."""
    shapes = [("gray", size, size), ("rgb", size + 1, size), ("mapped", size, size),
              ("bitmap", size + 1, size)]
    return [(layout, width, height, data / f"{layout}-{width}x{height}.img",
             data / f"{layout}-{width}x{height}.pnm") for layout, width, height in shapes]


def settle_page_cache(paths):
    """Each file dropped from the page cache and read back in 1 MiB reads, all the same way.
    How a file came into the page cache decides how it lies there, and so how fast it is read:
    through cat | cat, a 1-bit image as its maker wrote it read 1.01 times slower than its
    output as the converter wrote it, a 24-bit one 0.98 times, and a colormap conversion
    measured 0.83 x cat on fresh files, 0.87 x once both were read back; the comparison with
    cat would count that for or against the converter."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)


def pipe_seconds(first_command):
    """Seconds for FIRST_COMMAND | cat > /dev/null, both pinned."""
    start = time.perf_counter()
    producer = subprocess.Popen(first_command, stdout=subprocess.PIPE, preexec_fn=pin)
    consumer = subprocess.Popen(["cat"], stdin=producer.stdout, stdout=subprocess.DEVNULL,
                                preexec_fn=pin)
    producer.stdout.close()
    consumer.wait()
    status = producer.wait()
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{first_command} exited with {status}")
    return elapsed


def alone_seconds(command):
    """One start of COMMAND with output to /dev/null; posix_spawn keeps our own overhead
    small next to a program that runs for about a millisecond."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{command} exited with {status}")
    return elapsed


def peak_rss_kib(command):
    run = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True)
    return int(run.stderr.strip().splitlines()[-1])


def alternate(runs, a, b):
    """Medians of A and B over alternating runs, and the quartiles of the ratio A/B of each
    pair of neighbouring runs: the machine's speed drifts, and a pair shares the drift."""
    times_a, times_b = [], []
    for _ in range(runs):
        times_a.append(a())
        times_b.append(b())
    pair_ratios = [x / y for x, y in zip(times_a, times_b)]
    quartiles = statistics.quantiles(pair_ratios, n=4) if runs > 1 else pair_ratios * 3
    return statistics.median(times_a), statistics.median(times_b), quartiles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("maker")
    parser.add_argument("data", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--size", type=int, default=8000)
    parser.add_argument("--only", help="one layout: gray, rgb, mapped or bitmap")
    args = parser.parse_args()
    args.data.mkdir(parents=True, exist_ok=True)
    n = args.size

    print(f"pinned to CPU {CPU}; medians of {args.runs} alternating runs\n")
    print("| layout | size | output MB | ileaf2pnm s | cat s | ratio | pair ratios, quartiles "
          "| MB/s | peak RSS KiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for layout, width, height, image, output in bench_images(args.data, n):
        if args.only and layout != args.only:
            continue
        # A rebuilt maker may write the file differently: make it again.
        if not image.exists() or image.stat().st_mtime < pathlib.Path(args.maker).stat().st_mtime:
            subprocess.run([args.maker, layout, str(width), str(height), str(image)], check=True)
        with open(output, "wb") as out:
            subprocess.run([args.converter, str(image)], stdout=out, check=True)
        settle_page_cache([image, output])
        megabytes = output.stat().st_size / 1e6
        converter, cat, quartiles = alternate(args.runs,
                                   lambda: pipe_seconds([args.converter, str(image)]),
                                   lambda: pipe_seconds(["cat", str(output)]))
        rss = peak_rss_kib([args.converter, str(image)])
        low, middle, high = quartiles
        print(f"| {layout} | {width}x{height} | {megabytes:.0f} | {converter:.4f} | {cat:.4f} "
              f"| {converter / cat:.2f} | {low:.2f} {middle:.2f} {high:.2f} "
              f"| {megabytes / converter:.0f} | {rss} |")

    tiny = args.data / "gray-3x2.img"
    tiny_output = args.data / "gray-3x2.pnm"
    subprocess.run([args.maker, "gray", "3", "2", str(tiny)], check=True)
    with open(tiny_output, "wb") as out:
        subprocess.run([args.converter, str(tiny)], stdout=out, check=True)
    if args.only:
        return
    os.sched_setaffinity(0, {CPU})
    starts = max(args.runs * 20, 200)
    cat_path = shutil.which("cat")
    converter, cat, _ = alternate(starts, lambda: alone_seconds([args.converter, str(tiny)]),
                               lambda: alone_seconds([cat_path, str(tiny_output)]))
    print(f"\nstart-up, 3x2 image, median of {starts}: ileaf2pnm {converter * 1e3:.3f} ms, "
          f"cat {cat * 1e3:.3f} ms, ratio {converter / cat:.2f}")
    print(f"peak RSS, 3x2 image: {peak_rss_kib([args.converter, str(tiny)])} KiB "
          f"(cat: {peak_rss_kib(['cat', str(tiny_output)])} KiB)")


if __name__ == "__main__":
    main()
