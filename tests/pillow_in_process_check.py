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
import io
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


class OddFile:
    """A file object as some libraries write them: read(n) may give more than n (a buffered
    wrapper that returns what it has), fewer, or a bytearray; readinto is missing; it may not
    seek. Pillow reads a non-seekable one whole into a BytesIO first."""

    def __init__(self, data, more=0, fewer=False, seekable=True, kind=bytes):
        self.data, self.at = data, 0
        self.more, self.fewer, self.kind, self.seekable = more, fewer, kind, seekable

    def read(self, size=-1):
        if size is None or size < 0:
            size = len(self.data) - self.at
        size = max(1, size // 3) if self.fewer else size + self.more
        block = self.data[self.at:self.at + size]
        self.at += len(block)
        return self.kind(block)

    def seek(self, offset, whence=0):
        if not self.seekable:
            raise io.UnsupportedOperation("not seekable")
        self.at = offset if whence == 0 else self.at + offset if whence == 1 else \
            len(self.data) + offset
        return self.at

    def tell(self):
        if not self.seekable:
            raise io.UnsupportedOperation("not seekable")
        return self.at


def odd_file_objects(examples, scratch):
    """Each example through odd file objects, in a process of its own (a heap corrupted by a
    read past a buffer shows as a crash there): the program's pixels every time."""
    from PIL import Image
    script = f"""
import sys, io; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
sys.path.insert(0, sys.argv[1])
import IleafImagePlugin
from PIL import Image
from pillow_in_process_check import OddFile
for path in sys.argv[2:]:
    data = open(path, "rb").read()
    want = Image.open(path).convert("RGB").tobytes()
    for odd in (dict(more=1), dict(more=1 << 16), dict(fewer=True), dict(seekable=False),
                dict(more=5, kind=bytearray)):
        got = Image.open(OddFile(data, **odd))
        got.load()
        assert got.convert("RGB").tobytes() == want, (path, odd)
print("same")
"""
    # An io.RawIOBase that implements read alone: its readinto raises NotImplementedError.
    script += """
class ReadOnly(io.RawIOBase):
    def __init__(self, data):
        self.data = io.BytesIO(data)
    def read(self, size=-1):
        return self.data.read(size + 7 if size and size > 0 else -1)
    def readable(self):
        return True
    def seekable(self):
        return True
    def seek(self, offset, whence=0):
        return self.data.seek(offset, whence)
    def tell(self):
        return self.data.tell()
for path in sys.argv[2:]:
    got = Image.open(ReadOnly(open(path, "rb").read()))
    got.load()
    assert got.convert("RGB").tobytes() == Image.open(path).convert("RGB").tobytes(), path
print("same")
"""
    files = [str(p) for p in sorted(examples.glob("*.img"))]
    run = subprocess.run([sys.executable, "-c", script, str(PLUGINS), *files],
                         capture_output=True, text=True)
    result(run.returncode == 0 and run.stdout.split() == ["same", "same"],
           f"every example through file objects whose read gives more than asked (1 and 64 KiB "
           f"more), fewer, a bytearray, or that can't seek, without readinto or with one that "
           f"raises (a RawIOBase implementing read alone): the same pixels "
           f"{run.stderr.strip()[-300:]}")


def parsed(data, piece):
    """ImageFile.Parser fed DATA in pieces of PIECE bytes, as Django's get_image_dimensions
    and web frameworks feed uploads: the image, or the OSError it raised."""
    from PIL import ImageFile
    parser = ImageFile.Parser()
    try:
        for at in range(0, len(data), piece):
            parser.feed(data[at:at + piece])
        return parser.close()
    except OSError as e:
        return e


def parser_feeds(examples, scratch):
    """ImageFile.Parser: every example fed in pieces gives Image.open's pixels; its size is
    known once its header is there (get_image_dimensions stops there); a truncated file raises
    Pillow's error, and loads padded with LOAD_TRUNCATED_IMAGES; a claim over nothing is
    refused, costing nothing."""
    from PIL import Image, ImageFile
    for path in sorted(examples.glob("*.img")):
        data = path.read_bytes()
        want = Image.open(path)
        want.load()
        for piece in (1, 7, 1024, len(data)):
            got = parsed(data, piece)
            same = not isinstance(got, Exception) and got.mode == want.mode and \
                got.convert("RGB").tobytes() == want.convert("RGB").tobytes()
            if not same:
                result(False, f"ImageFile.Parser, {path.name} in pieces of {piece}: {got}")
                break
        else:
            result(True, f"ImageFile.Parser, {path.name} in pieces of 1, 7, 1024 and whole: "
                         f"Image.open's pixels, mode {want.mode}")
    # As Django's get_image_dimensions: 1024 bytes at a time until the size is known.
    big = max(examples.glob("*.img"), key=lambda p: p.stat().st_size)
    data, parser, fed = big.read_bytes(), ImageFile.Parser(), 0
    while parser.image is None and fed < len(data):
        parser.feed(data[fed:fed + 1024])
        fed += 1024
    result(parser.image is not None and parser.image.size == Image.open(big).size and
           fed <= 1024, f"get_image_dimensions' loop: {big.name}'s size after {fed} bytes")
    cut = (examples / "rgb-be.img").read_bytes()[:-5]
    got = parsed(cut, 10)
    result(isinstance(got, OSError) and str(got).startswith("image file is truncated (have "),
           f"ImageFile.Parser, a truncated file: {got}")
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    got = parsed(cut, 10)
    ImageFile.LOAD_TRUNCATED_IMAGES = False
    result(not isinstance(got, Exception) and got.size == Image.open(examples / "rgb-be.img").size,
           f"ImageFile.Parser, a truncated file with LOAD_TRUNCATED_IMAGES: {got}")


def library_beside_the_plugin(scratch):
    """The plugin installed into a prefix with its libileaf beside it loads that one, though an
    older libileaf.so.1 comes first on the library path."""
    import ctypes
    import sysconfig
    real = None
    for line in open("/proc/self/maps"):
        if "libileaf.so" in line:
            real = pathlib.Path(line.split()[-1])
    prefix = pathlib.Path(scratch) / "prefix"
    site = prefix / "lib" / "python3" / "dist-packages"
    site.mkdir(parents=True)
    (site / "IleafImagePlugin.py").write_bytes((PLUGINS / "IleafImagePlugin.py").read_bytes())
    lib = prefix / "lib" / (sysconfig.get_config_var("MULTIARCH") or "")
    lib.mkdir(parents=True, exist_ok=True)
    (lib / "libileaf.so.1").write_bytes(real.read_bytes())
    old = pathlib.Path(scratch) / "old"
    old.mkdir()
    source = old / "old.c"
    source.write_text("void* ileaf_decoder_new(void) { return 0; }\n"
                      "const char* ileaf_version(void) { return \"1.0.0\"; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libileaf.so.1", "-o",
                    str(old / "libileaf.so.1"), str(source)], check=True)
    script = (f"import sys; sys.path.insert(0, {str(site)!r}); import IleafImagePlugin\n"
              "from PIL import Image\n"
              f"print(Image.open({str(EXAMPLES / 'rgb-be.img')!r}).size)\n"
              "print(IleafImagePlugin._library._name)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ, LD_LIBRARY_PATH=str(old)))
    lines = run.stdout.split()
    result(run.returncode == 0 and str(lib) in run.stdout,
           f"an older libileaf.so.1 first on LD_LIBRARY_PATH: the plugin loads the one beside "
           f"it ({lines[-1] if lines else run.stderr.strip()[-200:]})")


def free_padding(scratch):
    """Headers that only padding would fill, 16 MiB of raster at most, counted in what Pillow
    holds (a byte a pixel for "1", four for "RGB"): by name, as a file object and through
    ImageFile.Parser, each in a process of its own, within 100 MiB; the seconds shown."""
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from interleaf_files import free_padding_claims
    script = f"""
import io, sys; sys.path.insert(0, {str(PLUGINS)!r})
import IleafImagePlugin
from PIL import Image, ImageFile
Image.MAX_IMAGE_PIXELS = None
data = open(sys.argv[1], "rb").read()
try:
    if sys.argv[2] == "parser":
        parser = ImageFile.Parser()
        parser.feed(data)
        parser.close()
    else:
        Image.open(sys.argv[1] if sys.argv[2] == "name" else io.BytesIO(data)).load()
    print("loaded")
except OSError as e:
    print("refused", e)
"""
    import time
    for name, data in free_padding_claims():
        path = pathlib.Path(scratch) / name
        path.write_bytes(data)
        for how in ("name", "file object", "parser"):
            start = time.monotonic()
            process = subprocess.Popen([sys.executable, "-c", script, str(path), how],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
            out = process.stdout.read()
            _, _, usage = os.wait4(process.pid, 0)
            mib = usage.ru_maxrss / 1024
            seconds = time.monotonic() - start
            said = out.strip()
            # The parser's own words for a file it never opened, or never finished.
            words = ("too few to pad", "truncated", "cannot parse this image",
                     "image was incomplete")
            result(said.startswith("refused") and any(w in said for w in words) and mib < 100,
                   f"Pillow, {name} by {how}: {said[:90]}, {seconds:.2f} s, {mib:.0f} MiB")


PLUGINS = EXAMPLES = None


def main():
    plugins, examples = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    sys.path.insert(0, str(plugins))
    import IleafImagePlugin  # noqa: F401
    from PIL import Image, ImageFile
    global PLUGINS, EXAMPLES
    PLUGINS, EXAMPLES = pathlib.Path(plugins), pathlib.Path(examples)
    with tempfile.TemporaryDirectory() as scratch:
        traced_loads(plugins, examples, scratch)
        missing_library(plugins, examples)
        odd_file_objects(EXAMPLES, scratch)
        parser_feeds(EXAMPLES, scratch)
        Image.open(EXAMPLES / "rgb-be.img").load()
        library_beside_the_plugin(scratch)
        free_padding(scratch)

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
