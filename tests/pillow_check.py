"""Decodes every output kind of ileaf2pnm with Pillow, an independent PBM/PGM/PPM reader,
and compares the pixels with the ones each sample image was built from.

usage: pillow_check.py CONVERTER SAMPLE_FOLDER
"""
import io
import pathlib
import subprocess
import sys

from PIL import Image


def expected_pixels(path):
    lines = path.read_text().split("\n")
    mode, width, height = lines[0].split()
    values = [int(v) for v in lines[1:] if v]
    if mode == "R":
        values = [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]
        mode = "RGB"
    return mode, (int(width), int(height)), values


def main():
    converter, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    failures, checked = 0, 0
    for expected_file in sorted(folder.glob("*.expected")):
        mode, size, values = expected_pixels(expected_file)
        image_file = expected_file.with_suffix(".img")
        for options in ([], ["--plain"]):
            run = subprocess.run([converter, *options, str(image_file)], capture_output=True)
            label = f"{image_file.name} {' '.join(options) or '(raw)'}"
            checked += 1
            if run.returncode != 0:
                print(f"FAIL {label}: status {run.returncode}: {run.stderr.decode()}")
                failures += 1
                continue
            image = Image.open(io.BytesIO(run.stdout))
            image.load()
            got = list(image.getdata())
            if image.mode != mode or image.size != size or got != values:
                print(f"FAIL {label}: have {image.mode} {image.size} {got[:8]}..., "
                      f"want {mode} {size} {values[:8]}...")
                failures += 1
            else:
                print(f"ok   {label}: {image.format} {image.mode} {image.size}")
    print(f"{checked - failures} passed, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
