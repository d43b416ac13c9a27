"""PNG output against the tools users run today, in one run on the same machine: for each
realistic image, ileaf2pnm --png, the pipe ileaf2pnm | convert - F.png, ImageMagick's
convert F.pnm F.png and Pillow's Image.open(F).save(G, 'PNG'), all at their defaults; the
median time, the file size and the peak resident memory of each.

usage: png_bench.py CONVERTER MAKE_REALISTIC_IMAGE DATA_FOLDER [--runs N] [--large]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import time

IMAGES = [("page", 2550, 3300, "1-bit page of text and line art"),
          ("gray-drawing", 2000, 2000, "gray drawing"),
          ("gray-photo", 2000, 2000, "gray photograph-like"),
          ("rgb-photo", 1200, 1000, "24-bit photograph-like"),
          ("mapped-drawing", 1600, 1200, "colormap drawing")]
LARGE = [("rgb-photo", 8000, 8000, "24-bit photograph-like, large")]
MAGICK = "/usr/bin/convert"  # ImageMagick's own, whatever PATH finds first
PYTHON = "/usr/bin/python3"  # Debian's, with Debian's Pillow


def measure(command, runs, output):
    """Median seconds and the largest peak resident KiB (of any process of the command)."""
    times, peak = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command + " 2> /dev/null",
                              "sh"], capture_output=True, text=True)
        times.append(time.perf_counter() - start)
        if run.returncode != 0:
            raise SystemExit(f"{command}: {run.stderr}")
        peak = max(peak, int(run.stderr.split()[-1]))
    return statistics.median(times), peak, output.stat().st_size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("make_image")
    parser.add_argument("data")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--large", action="store_true", help="also the 8000 x 8000 24-bit image")
    args = parser.parse_args()
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    converter = os.path.abspath(args.converter)

    print("| image | tool | seconds | bytes | peak RSS KiB | time x fastest other | size x smallest other |")
    print("|---|---|---|---|---|---|---|")
    for kind, width, height, title in IMAGES + (LARGE if args.large else []):
        stem = data / f"{kind}-{width}x{height}"
        img, pnm = stem.with_suffix(".img"), stem.with_suffix(".pnm")
        if not img.exists():
            subprocess.run([args.make_image, kind, str(width), str(height), img], check=True)
        subprocess.run(f"'{converter}' '{img}' > '{pnm}'", shell=True, check=True)
        tools = [
            ("ileaf2pnm --png", f"'{converter}' --png '{img}' > '{stem}.ours.png'",
             pathlib.Path(f"{stem}.ours.png")),
            ("ileaf2pnm piped to convert - F.png",
             f"'{converter}' '{img}' | {MAGICK} - png:'{stem}.pipe.png'",
             pathlib.Path(f"{stem}.pipe.png")),
            ("convert F.pnm F.png", f"{MAGICK} '{pnm}' png:'{stem}.magick.png'",
             pathlib.Path(f"{stem}.magick.png")),
            ("Pillow save", f"{PYTHON} -c \"from PIL import Image; "
             f"Image.open('{pnm}').save('{stem}.pillow.png', 'PNG')\"",
             pathlib.Path(f"{stem}.pillow.png")),
        ]
        results = [(name, *measure(command, args.runs, output)) for name, command, output in tools]
        others = results[2:]
        fastest = min(r[1] for r in others)
        smallest = min(r[3] for r in others)
        for name, seconds, peak, size in results:
            print(f"| {title} {width}x{height} | {name} | {seconds:.3f} | {size} | {peak} |"
                  f" {seconds / fastest:.2f} | {size / smallest:.3f} |", flush=True)


if __name__ == "__main__":
    main()
