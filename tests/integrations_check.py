"""Interleaf images where people already work, driven as they drive them: Pillow with the
plugin, ImageMagick and GraphicsMagick with the delegates, the desktop's MIME database and
thumbnailer. Every example, a truncated, a compressed and a non-Interleaf file; pixels are
compared with ileaf2pnm's own PNM output, decoded by Pillow.

usage: integrations_check.py CONVERTER INTEGRATIONS_FOLDER EXAMPLES_FOLDER LIBRARY_FOLDER
LIBRARY_FOLDER holds libileaf.so.1 for the Pillow plugin, and is on LD_LIBRARY_PATH; "-" leaves
Pillow out (a sanitizer build's library, which Python can't load).
"""
import io
import os
import pathlib
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageFile, UnidentifiedImageError

from interleaf_files import refused_files

IMAGEMAGICK = "/usr/bin/convert"  # ImageMagick's own, whatever PATH finds first
GRAPHICSMAGICK = "/usr/bin/gm"

passed, failed = 0, 0


def result(ok, text):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok   {text}")
    else:
        failed += 1
        print(f"FAIL {text}")


def pixels(image):
    image = image.convert("RGB")
    return image.size, list(image.getdata())


def pnm_pixels(converter, path):
    run = subprocess.run([converter, str(path)], capture_output=True)
    return pixels(Image.open(io.BytesIO(run.stdout)))


def check_pillow(converter, work, examples, cut, packed, other, text):
    import IleafImagePlugin  # noqa: F401  registers the format
    modes = {"bitmap": "1", "gray": "L", "mapped": "P", "rgb": "RGB"}
    for image_file in examples:
        want_mode = modes[image_file.name.split("-")[0]]
        opened = Image.open(image_file)
        header_only = opened.mode == want_mode and opened.format == "ILEAF"
        opened.load()
        with open(image_file, "rb") as f:
            from_file = Image.open(f)
            from_file.load()
            same = pixels(from_file) == pixels(opened) == pnm_pixels(converter, image_file)
        # A palette of the colormap's entries up to the highest index used: every index is
        # the file's own.
        palette = want_mode != "P" or max(opened.getdata()) < len(opened.getpalette()) // 3
        result(header_only and same and opened.mode == want_mode and palette,
               f"Pillow {image_file.name}: {opened.mode} {opened.size}, path and file object,"
               f" the PNM's pixels")
    ImageFile.LOAD_TRUNCATED_IMAGES = False
    try:
        Image.open(cut).load()
        result(False, "Pillow: a truncated image loaded without LOAD_TRUNCATED_IMAGES")
    except OSError as e:
        result(str(e) == "image file is truncated (have 700 bytes, want 1055)",
               f"Pillow truncated, in Pillow's words with the counts: {e}")
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    padded = Image.open(cut)
    padded.load()
    ImageFile.LOAD_TRUNCATED_IMAGES = False
    result(pixels(padded) == pnm_pixels(converter, cut),
           "Pillow truncated, LOAD_TRUNCATED_IMAGES: the padded image")
    try:
        Image.open(packed).load()
        result(False, "Pillow: a compressed image loaded")
    except OSError as e:
        result(str(e) == f"{packed}: Can't do compressed images.", f"Pillow compressed: {e}")
    try:
        Image.open(text)
        result(False, "Pillow opened a text file")
    except UnidentifiedImageError as e:
        result(True, f"Pillow, a text file: {e}")
    result(Image.open(other).format == "PNG", "Pillow: a PNG stays Pillow's own")
    check_pillow_edges(converter, work, examples, cut, packed)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def check_pillow_edges(converter, work, examples, cut, packed):
    """Names that look like options, verify(), files closed after load(), saving, draft()."""
    import gc
    import warnings
    here = os.getcwd()
    os.chdir(work)
    try:
        for name in ("-lead.img", "-"):
            shutil.copy(examples[0], work / name)
            image = Image.open(name)
            image.load()
            result(pixels(image) == pnm_pixels(converter, examples[0]),
                   f"Pillow opens and loads a file named '{name}'")
    finally:
        os.chdir(here)

    for path, good in [(examples[0], True), (examples[-1], True), (cut, False), (packed, False)]:
        try:
            Image.open(path).verify()
            result(good, f"Pillow verify() {path.name}: passes")
        except (OSError, SyntaxError) as e:
            result(not good, f"Pillow verify() {path.name}: {e}")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        before = open_descriptors()
        kept = []
        for _ in range(50):
            image = Image.open(examples[0])
            image.load()
            kept.append(image)
        after = open_descriptors()
        del kept
        gc.collect()
    resource = [w for w in caught if issubclass(w.category, ResourceWarning)]
    result(after == before and not resource,
           f"Pillow: 50 images loaded outside 'with' hold {after - before} descriptors, "
           f"{len(resource)} ResourceWarnings")

    try:
        Image.new("L", (2, 2)).save(work / "written.img")
        result(False, "Pillow saved an Interleaf image")
    except OSError as e:
        result("cannot write Interleaf images" in str(e), f"Pillow save as .img: {e}")

    page = work / "draft-page.img"
    header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", 2550, 3300, 8)
    page.write_bytes(header + bytes(2) + bytes(range(250)) * (2550 * 3300 // 250))
    # draft keeps each side at least the size asked, as JPEG's does; the page's shape.
    for asked, want in [((256, 256), (256, 332)), ((20, 90), (70, 90)), ((255, 10), (255, 330)),
                        ((3000, 10), None)]:
        image = Image.open(page)
        drafted = image.draft(None, asked)
        image.load()
        result((drafted is None and image.size == (2550, 3300)) if want is None else
               (drafted is not None and image.size == want and pixels(image)[0] == want),
               f"Pillow draft(None, {asked}) of a 2550 x 3300 page: {image.size}")
    wide = work / "draft-wide.img"
    wide.write_bytes(header[:18] + struct.pack(">hhh", 301, 97, 8) + bytes(2) + bytes(302 * 97))
    image = Image.open(wide)
    image.draft(None, (20, 90))
    result(image.size == (280, 90), f"Pillow draft(None, (20, 90)) of 301 x 97: {image.size}")
    image = Image.open(page)
    image.thumbnail((128, 128))
    result(image.size == (99, 128) and image.mode == "L",
           f"Pillow thumbnail((128, 128)): {image.size} {image.mode}")


def check_magick(name, command, config, converter, work, examples, failing, prefix_free):
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=str(config))
    for image_file in examples:
        for source in [f"ileaf:{image_file}"] + ([str(image_file)] if prefix_free else []):
            out = work / f"{name}.png"
            out.unlink(missing_ok=True)
            run = subprocess.run([*command, source, str(out)], capture_output=True, env=env)
            ok = run.returncode == 0 and out.exists() and \
                pixels(Image.open(out)) == pnm_pixels(converter, image_file)
            result(ok, f"{name} convert {source.replace(str(image_file.parent) + '/', '')}"
                       f" out.png: the PNM's pixels {run.stderr.decode().strip()}")
    # A truncated image, a compressed one, a text file: ileaf2pnm's status 1 fails the read.
    for path in failing:
        out = work / "failing.png"
        out.unlink(missing_ok=True)
        run = subprocess.run([*command, f"ileaf:{path}", str(out)], capture_output=True, env=env)
        result(run.returncode != 0 and not out.exists(),
               f"{name} ileaf:{path.name} fails: status {run.returncode},"
               f" {run.stderr.decode().strip()[:90]}")


def check_desktop(converter, integrations, work, examples, cut, packed, other, text):
    # A MIME database of the test's own: the system's types, but ours from the source, whether
    # or not a package installed it into the system's.
    data = work / "share"
    packages = data / "mime" / "packages"
    packages.mkdir(parents=True)
    for system in pathlib.Path("/usr/share/mime/packages").glob("*.xml"):
        if system.name != "ileaf2pnm.xml":
            shutil.copy(system, packages / system.name)
    shutil.copy(integrations / "interleaf.xml", packages / "ileaf2pnm.xml")
    subprocess.run(["update-mime-database", str(data / "mime")], check=True,
                   capture_output=True)
    env = dict(os.environ, XDG_DATA_DIRS=str(data), XDG_DATA_HOME=str(work / "none"),
               XDG_CURRENT_DESKTOP="GNOME")
    disk = work / "disk.img"
    disk.write_bytes(bytes(range(256)) * 16)
    no_name = work / "figure"
    shutil.copy(examples[0], no_name)
    cases = [(f, "image/x-interleaf") for f in [*examples, cut, packed, no_name]]
    cases += [(other, "image/png"), (text, "text/plain"),
              (disk, "application/x-raw-disk-image")]
    for path, want in cases:
        run = subprocess.run(["xdg-mime", "query", "filetype", str(path)], capture_output=True,
                             text=True, env=env)
        have = run.stdout.strip()
        result(have == want, f"xdg-mime query filetype {path.name}: {have}")

    entry = (integrations / "ileaf2pnm.thumbnailer").read_text()
    exec_line = next(line for line in entry.splitlines() if line.startswith("Exec="))[5:]
    for image_file in [examples[0], examples[-1]]:
        spaced = work / f"with space {image_file.name}"
        shutil.copy(image_file, spaced)
        thumbnail = work / "thumbnail.png"
        # As the desktop does: the line split into words, then %i, %o and %s filled in.
        fill = {"%i": str(spaced), "%o": str(thumbnail), "%s": "256", "%u": spaced.as_uri()}
        argv = [fill.get(word, word) for word in shlex.split(exec_line)]
        run = subprocess.run(argv, capture_output=True)
        ok = run.returncode == 0 and Image.open(thumbnail).format == "PNG" and \
            pixels(Image.open(thumbnail)) == pnm_pixels(converter, image_file)
        result(ok, f"thumbnailer on '{spaced.name}': a PNG of the image's pixels")
    # A page larger than the thumbnail: scaled to fit %s, with the original size recorded.
    page = work / "page.img"
    header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", 2550, 3300, 1)
    page.write_bytes(header + bytes(2) + bytes([0x0F]) * (320 * 3300))
    fill = {"%i": str(page), "%o": str(work / "page.png"), "%s": "256"}
    run = subprocess.run([fill.get(w, w) for w in shlex.split(exec_line)], capture_output=True)
    with Image.open(work / "page.png") as scaled:
        ok = run.returncode == 0 and scaled.size == (198, 256) and scaled.mode == "L" and \
            scaled.info.get("Thumb::Image::Width") == "2550" and \
            scaled.info.get("Thumb::Image::Height") == "3300"
        result(ok, f"thumbnailer on a 2550 x 3300 page at 256: {scaled.size} {scaled.mode} "
                   f"{scaled.info}")


def main():
    converter = os.path.abspath(sys.argv[1])
    integrations = pathlib.Path(sys.argv[2]).resolve()
    examples_folder = pathlib.Path(sys.argv[3]).resolve()
    os.environ["PATH"] = f"{os.path.dirname(converter)}:{os.environ['PATH']}"
    sys.path.insert(0, str(integrations))
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        examples = sorted(examples_folder.glob("*.img"))
        cut, packed, text = refused_files(work, examples_folder)
        other = work / "other.png"
        Image.new("RGB", (3, 2), (10, 20, 30)).save(other)

        if sys.argv[4] != "-":
            check_pillow(converter, work, examples, cut, packed, other, text)
        magick = work / "magick"
        magick.mkdir()
        shutil.copy(integrations / "delegates.xml", magick)
        shutil.copy(integrations / "magic.xml", magick)
        check_magick("ImageMagick", [IMAGEMAGICK], magick, converter, work, examples,
                     [cut, packed, text], True)
        gm = work / "gm"
        gm.mkdir()
        shutil.copy(integrations / "delegates.mgk", gm)
        check_magick("GraphicsMagick", [GRAPHICSMAGICK, "convert"], gm, converter, work,
                     examples, [cut, packed, text], False)
        check_desktop(converter, integrations, work, examples, cut, packed, other, text)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
