"""Interleaf files the Python checks build: headers claiming more than they hold, in each
layout, and the files every host must refuse (cut short, compressed, not an image)."""
import struct

# name, depth, version, with a colormap: the four layouts a header can describe.
LAYOUTS = [("gray", 8, 3, False), ("mapped", 8, 4, True), ("rgb", 24, 4, False),
           ("bitmap", 1, 3, False)]


def claim(depth, version, colormap, big_endian, width=32767, height=32767):
    """A header of width x height pixels (32767 x 32767 unless given), with nothing behind it:
    26 bytes for the short header, 31 for the long one."""
    order = ">" if big_endian else "<"
    head = (b"\x89OPS" if big_endian else b"SPO\x89") + struct.pack(order + "h", version)
    head += bytes(12) + struct.pack(order + "hhh", width, height, depth) + b"\0"
    if depth in (1, 8) and version <= 3:
        return head + b"\0"
    return head + struct.pack(order + "ih", 0x29000000 if colormap else 0,
                              256 if colormap else 0)


# Claims whose raster is 16 MiB at most, which the raster's count pads for nothing, but which
# a host holding decoded samples would hold many times over: a 1-bit header of 32767 x 4096 is
# 16 MiB of bits and 128 MiB of gray samples (384 MiB as RGB). (name, depth, version, colormap,
# width, height).
FREE_PADDING = [("bitmap", 1, 3, False, 32767, 4096), ("gray", 8, 3, False, 4096, 4096),
                ("mapped", 8, 4, True, 4096, 4096), ("rgb", 24, 4, False, 2364, 2364)]


def free_padding_claims():
    """(name, bytes) of each FREE_PADDING claim in both byte orders, over nothing."""
    return [(f"free-padding-{name}-{'be' if big else 'le'}.img",
             claim(depth, version, colormap, big, width, height))
            for name, depth, version, colormap, width, height in FREE_PADDING
            for big in (True, False)]


def refused_files(work, examples):
    """In WORK: an image cut short (700 of its 1055 bytes), a compressed one (the compression
    byte, at offset 24, set) and a text file; from the EXAMPLES folder."""
    cut = work / "cut.img"
    cut.write_bytes((examples / "mapped-be-256-colors.img").read_bytes()[:700])
    packed = work / "packed.img"
    data = bytearray((examples / "gray-be-short-tail.img").read_bytes())
    data[24] = 1
    packed.write_bytes(data)
    text = work / "notes.txt"
    text.write_text("not an image\n")
    return cut, packed, text


BIG_MAGIC, LITTLE_MAGIC = b"\x89OPS", b"SPO\x89"


def magic_near_misses():
    """(label, four bytes) that are almost a magic number: each byte of either one a step up
    and down, the halves of either swapped (a 16-bit swap) and the magic with a byte dropped.
    None of them is an Interleaf image."""
    misses = []
    for magic, order in ((BIG_MAGIC, "big"), (LITTLE_MAGIC, "little")):
        for at in range(4):
            for step in (1, -1):
                near = bytearray(magic)
                near[at] = (near[at] + step) & 0xFF
                misses.append((f"{order} byte {at} {step:+d}", bytes(near)))
        misses.append((f"{order} halves swapped", magic[2:] + magic[:2]))
        misses.append((f"{order} bytes of each half swapped",
                       bytes([magic[1], magic[0], magic[3], magic[2]])))
        misses.append((f"{order} first byte dropped", magic[1:] + b"\0"))
    return misses
