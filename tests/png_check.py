"""The PNG output through independent readers: for every image of the folders and every
--png-effort, Pillow and ImageMagick decode ileaf2pnm --png to the pixels the image was built from (the same as the
PBM, PGM or PPM output's), Pillow sees the mode the layout calls for (1, L, P or RGB), and
pngcheck reports no error.

usage: png_check.py CONVERTER IMAGEMAGICK_CONVERT FOLDER...
"""
import io
import pathlib
import subprocess
import sys
import tempfile

from PIL import Image

from pillow_check import expected_pixels

# Debian's ImageMagick policy refuses images wider than 16K pixels (policy.xml, "width"): the
# 32767-pixel rows are left to Pillow.
MAGICK_WIDEST = 16384


def as_rgb(mode, values):
    return values if mode == "RGB" else [(v, v, v) for v in values]


def pillow_pixels(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    mode = image.mode
    if mode == "P":
        return mode, image.size, list(image.convert("RGB").getdata())
    return mode, image.size, list(image.getdata())


def main():
    converter, magick = sys.argv[1], sys.argv[2]
    folders = [pathlib.Path(f) for f in sys.argv[3:]]
    failures, checked = 0, 0
    with tempfile.TemporaryDirectory() as scratch:
        pngs = []
        expected_files = sorted(f for folder in folders for f in folder.glob("*.expected"))
        for expected_file, effort in ((f, e) for f in expected_files
                                      for e in ("fast", "normal", "best")):
            mode, size, values = expected_pixels(expected_file)
            image_file = expected_file.with_suffix(".img")
            label = f"{image_file.name} ({effort})"
            checked += 1
            run = subprocess.run([converter, "--png", "--png-effort", effort, str(image_file)],
                                 capture_output=True)
            if run.returncode != 0:
                print(f"FAIL {label}: status {run.returncode}: {run.stderr.decode()}")
                failures += 1
                continue
            png = pathlib.Path(scratch) / f"{image_file.stem}.{effort}.png"
            png.write_bytes(run.stdout)
            pngs.append(str(png))
            problems = []

            pillow_mode, pillow_size, pillow_values = pillow_pixels(run.stdout)
            want_mode = "P" if image_file.name.startswith("mapped") else mode
            if pillow_mode != want_mode:
                problems.append(f"Pillow mode {pillow_mode}, want {want_mode}")
            if pillow_size != size:
                problems.append(f"Pillow size {pillow_size}, want {size}")
            if pillow_mode in ("P", "RGB"):
                want = values
            elif pillow_mode == "1":
                want = [255 if v else 0 for v in values]
            else:
                want = values
            if pillow_values != want:
                problems.append(f"Pillow pixels {pillow_values[:6]}..., want {want[:6]}...")

            magick_run = subprocess.run([magick, f"png:{png}", "-depth", "8", "ppm:-"],
                                        capture_output=True)
            if size[0] > MAGICK_WIDEST:
                pass
            elif magick_run.returncode != 0:
                problems.append(f"ImageMagick: {magick_run.stderr.decode()}")
            else:
                _, magick_size, magick_values = pillow_pixels(magick_run.stdout)
                if magick_size != size or magick_values != as_rgb(mode, values):
                    problems.append(f"ImageMagick pixels {magick_values[:6]}...")

            if problems:
                failures += 1
                print(f"FAIL {label}: {'; '.join(problems)}")
            else:
                readers = "Pillow" if size[0] > MAGICK_WIDEST else "Pillow and ImageMagick"
                print(f"ok   {label}: {pillow_mode} {size[0]}x{size[1]}, {len(run.stdout)} bytes,"
                      f" {readers} agree")
        check = subprocess.run(["pngcheck", "-q", *pngs], capture_output=True, text=True)
        if check.returncode != 0 or not pngs:
            failures += 1
            print(f"FAIL pngcheck: {check.stdout}{check.stderr}")
        else:
            print(f"ok   pngcheck finds no error in {len(pngs)} files")
    print(f"{checked + 1 - failures} passed, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
