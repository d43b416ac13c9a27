"""file(1) with our magic file names Interleaf raster images and nothing else.

Runs `file -m interleaf.magic:/usr/share/misc/magic` (the system's magic beside ours, as users
run it) over the examples, over headers built here field by field, and over files that are
not Interleaf images, and checks each description.

usage: magic_check.py MAGIC_FILE EXAMPLES_FOLDER
"""
import pathlib
import struct
import subprocess
import sys
import tempfile

from interleaf_files import magic_near_misses

SYSTEM_MAGIC = "/usr/share/misc/magic"
NAME = "Interleaf raster image"


def header(big_endian=True, version=4, width=3, height=2, depth=8, compression=0,
           marker=0, size=0, colormap=False):
    """An Interleaf header with the tail its depth and version choose, as the converter reads
    it: depths 1 and 8 with version <= 3 take the short tail, all others the long one."""
    order = ">" if big_endian else "<"
    out = struct.pack(order + "I", 0x894F5053)
    out += struct.pack(order + "h", version) + bytes(range(0xC0, 0xCC))
    out += struct.pack(order + "hhhB", width, height, depth, compression)
    if depth in (1, 8) and version <= 3:
        return out + b"\x00"
    out += struct.pack(order + "ih", marker, size)
    return out + (bytes(768) if colormap else b"") + bytes(16)


MARKER = 0x29000000

# (name, bytes, expected description or None for "not ours")
CASES = [
    ("be-8bit-gray", header(version=3), "big-endian, 3 x 2, 8-bit"),
    ("le-8bit-gray", header(big_endian=False, version=3), "little-endian, 3 x 2, 8-bit"),
    ("be-1bit", header(depth=1, width=640, height=480), "big-endian, 640 x 480, 1-bit"),
    ("le-1bit", header(big_endian=False, depth=1), "little-endian, 3 x 2, 1-bit"),
    ("be-24bit", header(depth=24), "big-endian, 3 x 2, 24-bit"),
    ("le-24bit", header(big_endian=False, depth=24, width=1000, height=7),
     "little-endian, 1000 x 7, 24-bit"),
    ("be-4bit", header(depth=4), "big-endian, 3 x 2, 4-bit"),
    ("le-16bit", header(big_endian=False, depth=16), "little-endian, 3 x 2, 16-bit"),
    ("negative-width", header(width=-1), "big-endian, -1 x 2, 8-bit"),
    ("compressed", header(compression=1), "big-endian, 3 x 2, 8-bit, compressed"),
    ("be-colormap-256", header(marker=MARKER, size=256, colormap=True, width=640, height=480),
     "big-endian, 640 x 480, 8-bit, colormap of 256 colors"),
    ("le-colormap-5", header(big_endian=False, marker=MARKER, size=5, colormap=True),
     "little-endian, 3 x 2, 8-bit, colormap of 5 colors"),
    ("24bit-colormap", header(depth=24, version=2, marker=MARKER, size=16, colormap=True),
     "big-endian, 3 x 2, 24-bit, colormap of 16 colors"),
    ("compressed-colormap", header(compression=7, marker=MARKER, size=4, colormap=True),
     "big-endian, 3 x 2, 8-bit, compressed, colormap of 4 colors"),
    # What the converter does not count as a colormap.
    ("colormap-size-0", header(marker=MARKER, size=0), "big-endian, 3 x 2, 8-bit"),
    ("colormap-size-negative", header(marker=MARKER, size=-3), "big-endian, 3 x 2, 8-bit"),
    ("colormap-size-257", header(marker=MARKER, size=257), "big-endian, 3 x 2, 8-bit"),
    ("no-marker", header(marker=0x29000001, size=256), "big-endian, 3 x 2, 8-bit"),
    ("wrong-order-marker", header(big_endian=False, marker=0x00000029, size=4),
     "little-endian, 3 x 2, 8-bit"),
    # The short tail has no colormap, whatever follows it.
    ("short-tail-marker", header(version=3) + struct.pack(">Ih", MARKER, 256),
     "big-endian, 3 x 2, 8-bit"),
    # Not Interleaf images.
    ("three-magic-bytes", b"\x89OP\x00" + header()[4:], None),
    ("three-magic-bytes-le", b"SPO\x00" + header(big_endian=False)[4:], None),
    ("pnm", b"P6\n3 2\n255\n" + bytes(18), None),
    ("png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02"
            b"\x00\x00\x00" + bytes(8), None),
    ("text", b"SPOOL directory listing\nnothing to see\n", None),
    ("empty", b"", None),
] + [(f"near miss: {label}", near + header()[4:], None) for label, near in magic_near_misses()]


def describe(magic, path):
    result = subprocess.run(["file", "-b", "-m", f"{magic}:{SYSTEM_MAGIC}", str(path)],
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


def main():
    magic, examples = sys.argv[1], pathlib.Path(sys.argv[2])
    failures = passes = 0
    with tempfile.TemporaryDirectory() as folder:
        checks = []
        for name, data, want in CASES:
            path = pathlib.Path(folder) / name
            path.write_bytes(data)
            checks.append((name, path, f"{NAME}, {want}" if want else None))
        for image in sorted(examples.glob("*.img")):
            order = "big-endian" if "-be" in image.name else "little-endian"
            checks.append((image.name, image, order))
        for name, path, want in checks:
            have = describe(magic, path)
            if want is None:
                ok = NAME not in have
            elif path.parent == examples:
                ok = have.startswith(f"{NAME}, {want}, ")
            else:
                ok = have == want
            print(f"{'ok  ' if ok else 'FAIL'} {name}: {have}" + ("" if ok else f" (want {want})"))
            passes, failures = passes + ok, failures + (not ok)
    print(f"{passes} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
