"""The Pillow plugin on files made to cost: a header claiming 32767 x 32767 at 24 bits over 31
bytes, opened by name and as a file object (with Pillow's bomb limit lifted, as a program
that trusts its files does), is refused with the program's message; a 1 x 1 image before a
4 GiB hole, by name and as a file object, loads reading no more than the image; a file cut
at 70% raises Pillow's truncated-image error, and loads padded with LOAD_TRUNCATED_IMAGES.

usage: pillow_hostile_check.py CONVERTER PLUGIN_FOLDER
"""
import os
import resource
import struct
import sys
import tempfile

failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def main():
    os.environ["ILEAF2PNM"] = sys.argv[1]
    sys.path.insert(0, sys.argv[2])
    import IleafImagePlugin  # noqa: F401
    from PIL import Image, ImageFile
    Image.MAX_IMAGE_PIXELS = None
    with tempfile.TemporaryDirectory() as scratch:
        claim = os.path.join(scratch, "claims.img")
        with open(claim, "wb") as f:
            f.write(b"\x89OPS" + struct.pack(">h", 4) + bytes(12) +
                    struct.pack(">hhh", 32767, 32767, 24) + b"\0" + bytes(6))
        hole = os.path.join(scratch, "hole.img")
        with open(hole, "wb") as f:
            f.write(b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", 1, 1, 8) +
                    b"\0\0\x80\0")
        os.truncate(hole, 4 << 30)
        cut = os.path.join(scratch, "cut.img")
        raster = bytes(range(256)) * (600 * 400 // 256)
        with open(cut, "wb") as f:
            f.write((b"\x89OPS" + struct.pack(">h", 3) + bytes(12) +
                     struct.pack(">hhh", 600, 400, 8) + b"\0\0" + raster)[:26 + len(raster) * 7 // 10])

        for how in ("by name", "as a file object"):
            def opened(path):
                return Image.open(path if how == "by name" else open(path, "rb"))
            try:
                opened(claim).load()
                result(False, f"a 31-byte claim of 3.2 GB {how} loaded")
            except OSError as e:
                result("too few to pad the rest" in str(e), f"a 31-byte claim {how}: {e}")
            image = opened(hole)
            image.load()
            result(image.size == (1, 1) and image.getpixel((0, 0)) == 0x80,
                   f"a 1 x 1 image before a 4 GiB hole {how}: {image.size}")
            try:
                opened(cut).load()
                result(False, f"a file cut at 70% {how} loaded as a plain success")
            except OSError as e:
                result("truncated" in str(e), f"a file cut at 70% {how}: {e}")
            ImageFile.LOAD_TRUNCATED_IMAGES = True
            padded = opened(cut)
            padded.load()
            ImageFile.LOAD_TRUNCATED_IMAGES = False
            result(padded.size == (600, 400) and padded.getpixel((599, 399)) == 255,
                   f"with LOAD_TRUNCATED_IMAGES, the file cut at 70% {how} loads padded")
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        result(peak < 128, f"peak memory {peak:.0f} MiB")
    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
