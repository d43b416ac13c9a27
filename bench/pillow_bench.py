"""The Pillow plugin's cost on many small images: 1.5.0's plugin, which ran ileaf2pnm once per
image, against this one, which decodes in process through libileaf. Each run is a fresh
Python that opens and loads every image (by name, then as file objects); the figure is the
time of the loads alone, the median over the runs, the two plugins taking turns.

usage: pillow_bench.py OLD_PLUGIN_FOLDER OLD_PROGRAM NEW_PLUGIN_FOLDER LIBRARY_FOLDER
       [--images N] [--runs N]
OLD_PLUGIN_FOLDER holds 1.5.0's IleafImagePlugin.py (git show f17e43f:integrations/
IleafImagePlugin.py), OLD_PROGRAM the ileaf2pnm it runs; LIBRARY_FOLDER holds libileaf.so.1.
"""
import argparse
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile

LOADS = r"""
import sys, time, glob
sys.path.insert(0, sys.argv[1])
import IleafImagePlugin
from PIL import Image
paths = sorted(glob.glob(sys.argv[2] + "/*.img"))
start = time.perf_counter()
for path in paths:
    Image.open(path).load()
by_name = time.perf_counter() - start
start = time.perf_counter()
for path in paths:
    with open(path, "rb") as f:
        Image.open(f).load()
print(by_name, time.perf_counter() - start)
"""


def figure(path, index):
    """A small figure: 8-bit gray of 120 x 90, a pattern of its own."""
    width, height = 120, 90
    header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", width, height, 8)
    rows = bytes((x * 3 + y * 5 + index) & 255 for y in range(height) for x in range(width))
    path.write_bytes(header + bytes(2) + rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old_plugin")
    parser.add_argument("old_program")
    parser.add_argument("new_plugin")
    parser.add_argument("library")
    parser.add_argument("--images", type=int, default=300)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        for index in range(args.images):
            figure(folder / f"figure-{index:03}.img", index)
        python = "/usr/bin/python3"
        old_env = dict(os.environ, ILEAF2PNM=os.path.abspath(args.old_program))
        new_env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(args.library))
        times = {"1.5.0 (a program per image)": [], "in process (libileaf)": []}
        for _ in range(args.runs):
            for (name, runs), (plugin, env) in zip(times.items(), [(args.old_plugin, old_env),
                                                                  (args.new_plugin, new_env)]):
                out = subprocess.run([python, "-c", LOADS, plugin, str(folder)], env=env,
                                     capture_output=True, text=True, check=True).stdout
                runs.append(tuple(map(float, out.split())))
        print(f"{args.images} images of 120 x 90, 8-bit gray; medians of {args.runs} runs")
        medians = {}
        for name, runs in times.items():
            by_name = statistics.median(r[0] for r in runs)
            by_object = statistics.median(r[1] for r in runs)
            medians[name] = (by_name, by_object)
            print(f"  {name}: by name {by_name:.3f} s ({by_name / args.images * 1000:.2f} ms an"
                  f" image), file objects {by_object:.3f} s")
        old, new = medians.values()
        print(f"  in process: {old[0] / new[0]:.1f}x as fast by name, "
              f"{old[1] / new[1]:.1f}x with file objects")


if __name__ == "__main__":
    sys.exit(main())
