"""Compares builds of the converter against each other, each against cat, pinned to one CPU.

For every layout and every run, each build converts the large image through a pipe right after
cat moves the matching output through the same pipe; the figure is the median over the runs of
those pairs' ratios. A build never follows itself, so none gains from caches the other warmed,
and the image and cat's output are brought into the page cache the same way first.
Run bench/run.sh once first: it makes the images in build/bench/data.

usage: compare_builds.py [--runs N] [--size N] [--layouts gray,rgb,mapped,bitmap] BUILD...
"""
import argparse
import pathlib
import statistics

from pipe_bench import bench_images, pipe_seconds, settle_page_cache

DATA = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "data"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--layouts", default="gray,rgb,mapped,bitmap")
    parser.add_argument("--size", type=int, default=8000, help="as given to bench/run.sh")
    args = parser.parse_args()
    wanted = args.layouts.split(",")
    for layout, _, _, image, output in bench_images(DATA, args.size):
        if layout not in wanted:
            continue
        settle_page_cache([image, output])
        ratios = {build: [] for build in args.builds}
        for _ in range(args.runs):
            for build in args.builds:
                cat = pipe_seconds(["cat", str(output)])
                ratios[build].append(pipe_seconds([build, str(image)]) / cat)
        print(layout, "  ".join(f"{build} {statistics.median(r):.3f}"
                                for build, r in ratios.items()))


if __name__ == "__main__":
    main()
