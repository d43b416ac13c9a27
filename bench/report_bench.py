"""What --report costs: one process over a tree with the report against the same run without
it, the two taking turns, each from a warm page cache into a fresh output folder (and the
report removed), medians of the runs. The trees are batch_bench.py's: 3000 small images of
the eight sample kinds, and 400 realistic ones (100 each of 2000x2000 gray, 1200x1000 24-bit,
5100x6600 1-bit, 1600x1200 colormap); each to PNM and to PNG. Prints the processor.

usage: report_bench.py CONVERTER MAKE_BENCH_IMAGE MAKE_SAMPLES DATA_FOLDER [--runs N]
                       [--trees small,realistic]
"""
import argparse
import os
import pathlib
import platform
import statistics

from batch_bench import make_realistic_tree, make_small_tree, timed


def processor():
    for line in open("/proc/cpuinfo", encoding="utf-8"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main():
    parser = argparse.ArgumentParser()
    for name in ("converter", "make_image", "make_samples", "data"):
        parser.add_argument(name)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--trees", default="small,realistic")
    args = parser.parse_args()
    converter = os.path.abspath(args.converter)
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    make_small_tree(args.make_samples, data / "small" / "src")
    make_realistic_tree(args.make_image, data / "realistic" / "src")
    print(f"{processor()}, {os.cpu_count()} cores; medians of {args.runs} runs")
    print(f"| tree | output | without --report | with --report | ratio |")
    print(f"|---|---|---|---|---|")
    for tree, files in (("small", "3000 small"), ("realistic", "400 realistic")):
        if tree not in args.trees.split(","):
            continue
        folder = data / tree
        for png in (False, True):
            plain = [converter, "-r", "--output-dir-mirror", "out", "src"] + (["--png"] if png
                                                                                else [])
            # The report grows by a tree of lines a run: appending costs the same at any size.
            report = plain + ["--report", "report.jsonl"]
            without, with_report = timed([(plain, {"cwd": folder}), (report, {"cwd": folder})],
                                         folder / "out", args.runs)
            print(f"| {files} | {'PNG' if png else 'PNM'} | {without:.3f} s | "
                  f"{with_report:.3f} s | {with_report / without:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
