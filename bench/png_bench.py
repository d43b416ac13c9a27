"""PNG output against the tools users run today, in one run on the same machine, on a corpus
of the kinds of image Interleaf archives hold (made by make_realistic_image, two sizes each):
ileaf2pnm --png at each --png-effort, ImageMagick's convert F.pnm F.png and Pillow's
Image.open(F).save(G, 'PNG') at their defaults, and optipng -o2 and -o5 on the PNM. For each:
the median seconds (optipng: one run, kept in the data folder between runs as optipng.json),
the bytes, the peak resident memory; then the goals, each marked met or MISSED.

usage: png_bench.py CONVERTER MAKE_REALISTIC_IMAGE DATA_FOLDER [--runs N] [--only KIND,...]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import time

KINDS = [("page", "1-bit dense text page"),
         ("line-art", "1-bit sparse line art"),
         ("gray-drawing", "gray drawing, gradient and strokes"),
         ("gray-photo", "gray scanned photograph"),
         ("mapped-drawing", "colormap diagram, few colors"),
         ("mapped-screen", "colormap screenshot"),
         ("rgb-photo", "24-bit photograph"),
         ("rgb-chart", "24-bit rendered chart")]
SIZES = [(2550, 3300), (1200, 900)]
EFFORTS = ["fast", "normal", "best"]
MAGICK = "/usr/bin/convert"  # ImageMagick's own, whatever PATH finds first
PYTHON = "/usr/bin/python3"  # Debian's, with Debian's Pillow


def measure(command, runs):
    """Median seconds and the largest peak resident KiB over the runs."""
    times, peak = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command + " 2> /dev/null",
                              "sh"], capture_output=True, text=True)
        times.append(time.perf_counter() - start)
        if run.returncode != 0:
            raise SystemExit(f"{command}: {run.stderr}")
        peak = max(peak, int(run.stderr.split()[-1]))
    return statistics.median(times), peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("make_image")
    parser.add_argument("data")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", help="these kinds only, comma-separated")
    args = parser.parse_args()
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    converter = os.path.abspath(args.converter)
    cache_file = data / "optipng.json"
    cache = json.loads(cache_file.read_text()) if cache_file.exists() else {}
    kinds = [k for k in KINDS if not args.only or k[0] in args.only.split(",")]

    print("| image | tool | seconds | bytes | peak RSS KiB |")
    print("|---|---|---|---|---|")
    missed = []
    for (kind, title), (width, height) in ((k, s) for k in kinds for s in SIZES):
        stem = data / f"{kind}-{width}x{height}"
        img, pnm = stem.with_suffix(".img"), stem.with_suffix(".pnm")
        if not img.exists():
            subprocess.run([args.make_image, kind, str(width), str(height), img], check=True)
        subprocess.run(f"'{converter}' '{img}' > '{pnm}'", shell=True, check=True)
        results = {}

        def record(name, command, output, runs):
            seconds, peak = measure(command, runs)
            results[name] = (seconds, output.stat().st_size)
            print(f"| {title} {width}x{height} | {name} | {seconds:.3f} | {output.stat().st_size} |"
                  f" {peak} |", flush=True)

        for effort in EFFORTS:
            out = pathlib.Path(f"{stem}.{effort}.png")
            record(effort, f"'{converter}' --png --png-effort {effort} '{img}' > '{out}'", out,
                   args.runs)
        record("ImageMagick", f"{MAGICK} '{pnm}' png:'{stem}.magick.png'",
               pathlib.Path(f"{stem}.magick.png"), args.runs)
        record("Pillow", f"{PYTHON} -c \"from PIL import Image; "
               f"Image.open('{pnm}').save('{stem}.pillow.png', 'PNG')\"",
               pathlib.Path(f"{stem}.pillow.png"), args.runs)
        for level in ("o2", "o5"):
            out = pathlib.Path(f"{stem}.{level}.png")
            key = f"{stem.name} {level}"
            if key not in cache or not out.exists():
                out.unlink(missing_ok=True)
                seconds, _ = measure(f"optipng -quiet -{level} -out '{out}' '{pnm}'", 1)
                cache[key] = seconds
                cache_file.write_text(json.dumps(cache, indent=1))
            results[f"optipng -{level}"] = (cache[key], out.stat().st_size)
            print(f"| {title} {width}x{height} | optipng -{level} | {cache[key]:.3f} |"
                  f" {out.stat().st_size} | |", flush=True)

        def goal(text, met):
            if not met:
                missed.append(f"{stem.name}: {text}")

        time_of = {name: r[0] for name, r in results.items()}
        size_of = {name: r[1] for name, r in results.items()}
        others_time = min(time_of["ImageMagick"], time_of["Pillow"])
        others_size = min(size_of["ImageMagick"], size_of["Pillow"])
        goal("normal no larger than ImageMagick and Pillow", size_of["normal"] <= others_size)
        goal("normal within 1.10x optipng -o2", size_of["normal"] <= 1.10 * size_of["optipng -o2"])
        goal("normal faster than ImageMagick and Pillow", time_of["normal"] < others_time)
        goal("best within 1.02x optipng -o5", size_of["best"] <= 1.02 * size_of["optipng -o5"])
        goal("best faster than optipng -o2", time_of["best"] < time_of["optipng -o2"])
        goal("fast 3x faster than normal", 3 * time_of["fast"] <= time_of["normal"])
        goal("fast no larger than ImageMagick", size_of["fast"] <= size_of["ImageMagick"])
        print(f"| {title} {width}x{height} | normal/o2 {size_of['normal'] / size_of['optipng -o2']:.3f},"
              f" best/o5 {size_of['best'] / size_of['optipng -o5']:.3f},"
              f" normal time / others {time_of['normal'] / others_time:.2f},"
              f" normal/fast time {time_of['normal'] / time_of['fast']:.1f} | | | |", flush=True)
    print()
    print("goals: all met" if not missed else "goals MISSED:\n" + "\n".join(missed))


if __name__ == "__main__":
    main()
