"""The Pillow plugin in process, on files made to cost, as strace and a counting file object
see it:
- no program is started while images are opened and loaded (every execve and clone traced);
- a header claiming 32767 x 32767 at 24 bits over 31 bytes, by name and as a file object, is
  refused with libileaf's message before anything is allocated (with Pillow's bomb limit
  lifted, as a program that trusts its files does), and by Pillow's bomb limit when it stands;
- a 1 x 1 image before a 20 GiB hole, by name and as a file object, loads reading the image's
  28 bytes and no more;
- a file cut at 70% raises Pillow's truncated-image error, and loads padded with
  LOAD_TRUNCATED_IMAGES;
- without libileaf, opening says that the library is missing and how to install it.

usage: pillow_in_process_check.py PLUGIN_FOLDER EXAMPLES   (libileaf.so.1 where ld.so finds it)
"""
import os
import pathlib
import resource
import struct
import subprocess
import sys
import tempfile

failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def header(width, height, depth, big_endian=True):
    order = ">" if big_endian else "<"
    version = 3 if depth in (1, 8) else 4
    head = (b"\x89OPS" if big_endian else b"SPO\x89") + struct.pack(order + "h", version)
    head += bytes(12) + struct.pack(order + "hhh", width, height, depth) + b"\0"
    return head + (b"\0" if version == 3 else struct.pack(order + "ih", 0, 0))


class CountingFile:
    """A file object that counts the bytes read through it."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.read_bytes = 0

    def read(self, size=-1):
        block = self.file.read(size)
        self.read_bytes += len(block)
        return block

    def readinto(self, buffer):
        count = self.file.readinto(buffer)
        self.read_bytes += count or 0
        return count

    def seek(self, offset, whence=0):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def close(self):
        self.file.close()


def traced_loads(plugins, examples, scratch):
    """Every example opened, loaded and thumbnailed under strace: the only execve is
    Python's own, and no process is forked."""
    trace = pathlib.Path(scratch) / "trace"
    script = (f"import sys; sys.path.insert(0, {str(plugins)!r}); import IleafImagePlugin\n"
              "from PIL import Image\n"
              f"for p in sorted(__import__('glob').glob({str(examples)!r} + '/*.img')):\n"
              "    Image.open(p).load(); Image.open(open(p, 'rb')).load()\n"
              "    t = Image.open(p); t.thumbnail((2, 2))\n"
              "print('loaded')\n")
    run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve,clone,clone3,fork,vfork",
                          "-o", str(trace), sys.executable, "-c", script],
                         capture_output=True, text=True)
    calls = trace.read_text().splitlines()
    execs = [line for line in calls if "execve(" in line]
    forks = [line for line in calls if any(f"{name}(" in line for name in
                                           ("clone", "clone3", "fork", "vfork"))]
    result(run.returncode == 0 and run.stdout.strip() == "loaded" and len(execs) == 1 and
           not forks, f"every example loaded, by name, as a file object and as a thumbnail: "
           f"{len(execs)} execve (Python's own), {len(forks)} forks or clones "
           f"{run.stderr.strip()[-200:]}")


def missing_library(plugins, examples):
    """As where libileaf isn't installed: the dynamic linker can't find it."""
    script = (f"import ctypes, sys; sys.path.insert(0, {str(plugins)!r})\n"
              "real = ctypes.CDLL\n"
              "def cdll(name, *a, **k):\n"
              "    if 'ileaf' in str(name):\n"
              "        raise OSError(f'{name}: cannot open shared object file')\n"
              "    return real(name, *a, **k)\n"
              "ctypes.CDLL = cdll\n"
              "import IleafImagePlugin\n"
              "from PIL import Image\n"
              f"Image.open({str(examples / 'rgb-be.img')!r})\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    last = (run.stderr.strip().splitlines() or [""])[-1]
    result(run.returncode != 0 and last.startswith("OSError: Interleaf images need libileaf")
           and "apt install libileaf1" in last, f"without libileaf: {last}")


def main():
    plugins, examples = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    sys.path.insert(0, str(plugins))
    import IleafImagePlugin  # noqa: F401
    from PIL import Image, ImageFile
    with tempfile.TemporaryDirectory() as scratch:
        traced_loads(plugins, examples, scratch)
        missing_library(plugins, examples)

        claim = os.path.join(scratch, "claims.img")
        with open(claim, "wb") as f:
            f.write(header(32767, 32767, 24))
        try:
            Image.open(claim)
            result(False, "a 32767 x 32767 claim opened under Pillow's bomb limit")
        except Image.DecompressionBombError as e:
            result(True, f"Pillow's bomb limit stands: {e}")
        limit = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = 1000
        small = os.path.join(scratch, "small.img")
        with open(small, "wb") as f:
            f.write(header(40, 30, 8) + bytes(40 * 30))
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Image.open(small).load()
        result(any(issubclass(w.category, Image.DecompressionBombWarning) for w in caught),
               "1.2x MAX_IMAGE_PIXELS: Pillow's DecompressionBombWarning")
        with open(small, "wb") as f:
            f.write(header(80, 30, 8) + bytes(80 * 30))
        try:
            Image.open(small)
            result(False, "an 80 x 30 image, 2.4x MAX_IMAGE_PIXELS, opened")
        except Image.DecompressionBombError as e:
            result(True, f"2.4x MAX_IMAGE_PIXELS: {e}")
        Image.MAX_IMAGE_PIXELS = None

        hole = os.path.join(scratch, "hole.img")
        with open(hole, "wb") as f:
            f.write(header(1, 1, 8) + b"\x80\0")
        os.truncate(hole, 20 << 30)
        cut = os.path.join(scratch, "cut.img")
        raster = bytes(range(256)) * (600 * 400 // 256)
        with open(cut, "wb") as f:
            f.write((header(600, 400, 8) + raster)[:26 + len(raster) * 7 // 10])

        for how in ("by name", "as a file object"):
            def opened(path):
                return Image.open(path if how == "by name" else open(path, "rb"))
            try:
                opened(claim).load()
                result(False, f"a 31-byte claim of 3.2 GB {how} loaded")
            except OSError as e:
                result("too few to pad the rest" in str(e) and "--pad-truncated" not in str(e),
                       f"a 31-byte claim {how}, naming no option of the program: {e}")
            image = opened(hole)
            image.load()
            result(image.size == (1, 1) and image.getpixel((0, 0)) == 0x80,
                   f"a 1 x 1 image before a 20 GiB hole {how}: {image.size}")
            try:
                opened(cut).load()
                result(False, f"a file cut at 70% {how} loaded as a plain success")
            except OSError as e:
                said = str(e)
                result(said.startswith("image file is truncated (have ") and
                       "255" not in said and "pad" not in said,
                       f"a file cut at 70% {how}, in Pillow's words, claiming no padding: {e}")
            ImageFile.LOAD_TRUNCATED_IMAGES = True
            padded = opened(cut)
            padded.load()
            ImageFile.LOAD_TRUNCATED_IMAGES = False
            result(padded.size == (600, 400) and padded.getpixel((599, 399)) == 255,
                   f"with LOAD_TRUNCATED_IMAGES, the file cut at 70% {how} loads padded")
        counted = CountingFile(hole)
        image = Image.open(counted)
        image.load()
        # Pillow's own 16-byte look at the start, then the plugin's: the header on opening,
        # header and pixel on loading.
        result(counted.read_bytes <= 16 + 26 + 28,
               f"the 20 GiB file object: {counted.read_bytes} bytes read in all (at most 16 by "
               f"Pillow, 26 to open, 28 to load)")
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        result(peak < 128, f"peak memory {peak:.0f} MiB")
        Image.MAX_IMAGE_PIXELS = limit
    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
