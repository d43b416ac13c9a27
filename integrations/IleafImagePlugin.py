"""Interleaf raster images in Pillow, decoded by ileaf2pnm.

    import IleafImagePlugin        # registers the format
    from PIL import Image
    Image.open("figure.img").save("figure.png")

Opening reads the header here (size and mode, no program is run); loading runs ileaf2pnm
--png, found beside this module or on the PATH (or named by the ILEAF2PNM environment
variable), and takes its pixels. A 1-bit image loads as mode "1", an 8-bit gray image as
"L", an 8-bit image with a colormap as "P" with the colormap as its palette, a 24-bit image
as "RGB". A file that ileaf2pnm refuses raises OSError with its message; an image that ended
early raises Pillow's truncated-image OSError, unless ImageFile.LOAD_TRUNCATED_IMAGES is set,
when the padded image (the missing bytes white) is returned.

verify() checks the header and that the file holds every byte of the raster. A file that
Pillow opened by name is closed after load(), as Pillow's own formats do. draft() (and so
Image.thumbnail()) has ileaf2pnm make a thumbnail instead of the whole image: a 1-bit image
then loads as "L" and a colormap image as "RGB". Interleaf images can't be written.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import threading

from PIL import Image, ImageFile

BIG_ENDIAN = b"\x89OPS"
LITTLE_ENDIAN = b"SPO\x89"
COLORMAP_MARKER = 0x29000000


def _accept(prefix):
    return prefix[:4] in (BIG_ENDIAN, LITTLE_ENDIAN)


def _program():
    """ileaf2pnm: named by ILEAF2PNM, installed beside this module, or on the PATH."""
    named = os.environ.get("ILEAF2PNM")
    if named:
        return named
    name = "ileaf2pnm.exe" if sys.platform == "win32" else "ileaf2pnm"
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    found = shutil.which("ileaf2pnm")
    if found is None:
        raise OSError("ileaf2pnm not found beside IleafImagePlugin or on the PATH")
    return found


def _header(header):
    """Byte order, version, width, height, depth, compression, colors and the raster's offset
    of an Interleaf header (at least 25 bytes; 31 where the long tail is there)."""
    order = ">" if header[:4] == BIG_ENDIAN else "<"
    version, = struct.unpack(order + "h", header[4:6])
    width, height, depth = struct.unpack(order + "hhh", header[18:24])
    compression = header[24]
    colors, offset = 0, 26
    if not (depth in (1, 8) and version <= 3):
        offset = 31
        if len(header) >= 31:
            marker, size = struct.unpack(order + "ih", header[25:31])
            if marker == COLORMAP_MARKER and size > 0:
                colors = size
                if size <= 256:
                    offset = 31 + 768
    return version, width, height, depth, compression, colors, offset


def _raster_bytes(width, height, depth):
    """Bytes of the raster: rows of an even number of bytes, three planes for 24-bit."""
    row = (width + 7) // 8 if depth == 1 else width
    row += row % 2
    return row * height * (3 if depth == 24 else 1)


def _thumbnail_size(width, height, size):
    """The size ileaf2pnm -s SIZE gives (thumbnail_size in thumbnail/thumbnail.cpp)."""
    longer = max(width, height)
    if longer <= size:
        return width, height
    return tuple(max(1, (side * size * 2 + longer) // (longer * 2)) for side in (width, height))


def _set_mode(image, mode):
    # Pillow 10.1 made mode a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class IleafImageFile(ImageFile.ImageFile):
    format = "ILEAF"
    format_description = "Interleaf raster image"

    _thumbnail = 0  # the SIZE asked for by draft(), or 0 for the whole image

    def _open(self):
        # A compressed image opens too: loading then reports ileaf2pnm's refusal.
        header = self.fp.read(31)
        if not _accept(header) or len(header) < 25:
            raise SyntaxError("not an Interleaf raster image")
        _, width, height, depth, _, colors, _ = _header(header)
        modes = {1: "1", 24: "RGB"}
        if depth == 8:
            mode = "P" if colors > 0 else "L"
        elif depth in modes:
            mode = modes[depth]
        else:
            raise SyntaxError(f"Interleaf images of depth {depth} can't be read")
        if width <= 0 or height <= 0:
            raise SyntaxError(f"an Interleaf image of {width} x {height} has no pixels")
        _set_mode(self, mode)
        self._size = (width, height)
        self.tile = [("ileaf2pnm", (0, 0, width, height), 0, None)]

    def load(self):
        if self.tile:
            self._decode()
            self.tile = []
            # As Pillow's own formats do: a file it opened by name is closed once loaded.
            if self._exclusive_fp and self.fp is not None:
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)

    def verify(self):
        """Checks the header and that every byte of the raster is there."""
        if self.fp is None:
            raise OSError("verify must be called directly after open")
        self.fp.seek(0)
        header = self.fp.read(31)
        _, width, height, depth, compression, colors, offset = _header(header)
        if compression != 0:
            raise SyntaxError("Can't do compressed images.")
        if colors > 256:
            raise SyntaxError("Can't have > 256 colors in colormap.")
        self.fp.seek(0, os.SEEK_END)
        have, want = self.fp.tell(), offset + _raster_bytes(width, height, depth)
        if have < want:
            raise SyntaxError(f"image file is truncated: have {have} bytes, want {want}")
        super().verify()

    def draft(self, mode, size):
        """Has ileaf2pnm make a thumbnail at least size (and within the larger of its sides),
        instead of the whole image, when that is smaller."""
        if not self.tile or size is None:
            return None
        side = int(-(-max(size) // 1))  # the larger side asked for, rounded up
        width, height = self.size
        if max(width, height) <= side:
            return None
        self._thumbnail = side
        self._size = _thumbnail_size(width, height, side)
        _set_mode(self, {"1": "L", "P": "RGB"}.get(self.mode, self.mode))
        self.tile = [("ileaf2pnm", (0, 0) + self.size, 0, None)]
        return self.mode, (0, 0) + self.size

    def _feed(self, into):
        _feed_image(self.fp, into)

    def _decode(self):
        command = [_program(), "--png", "--quiet"]
        if self._thumbnail:
            command += ["--thumbnail", str(self._thumbnail)]
        path = getattr(self, "filename", None)
        from_file_object = not (path and os.path.isfile(path))
        if not from_file_object:
            # After --, no name is an option; "-" alone is standard input even there.
            path = os.fspath(path)
            command += ["--", os.path.join(os.curdir, path) if path == "-" else path]
        # On Windows, no console window flashes up for the program.
        flags = getattr(subprocess, "CREATE_NO_WINDOW", 0)
        process = subprocess.Popen(command, stdin=subprocess.PIPE if from_file_object else
                                   subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, creationflags=flags)
        feeder = None
        if from_file_object:
            # Only the header and the raster, in blocks as the program takes them: a file
            # object holding gigabytes after a small image, or a header claiming gigabytes,
            # costs what the image holds.
            feeder = threading.Thread(target=self._feed, args=(process.stdin,))
            feeder.start()
        with process:
            output = process.stdout.read()
            message = process.stderr.read().decode("utf-8", "replace").strip()
        status = process.returncode
        if feeder is not None:
            feeder.join()
        message = message.removeprefix("ileaf2pnm: ")
        if status != 0:
            ended_early = status == 1 and " ended early: " in message and output
            if not ended_early:
                raise OSError(message or f"ileaf2pnm ended with status {status}")
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated ({message})")
        converted = Image.open(io.BytesIO(output))
        converted.load()
        self.im = converted.im
        _set_mode(self, converted.mode)
        self._size = converted.size
        if converted.mode == "P":
            self.palette = converted.palette


def _feed_image(fp, into):
    """The image's bytes from a file object into the program: the header, then as much of the
    raster as the header gives, no further."""
    try:
        fp.seek(0)
        header = fp.read(31)
        _, width, height, depth, _, _, offset = _header(header)
        left = offset + _raster_bytes(max(width, 0), max(height, 0), depth) - len(header)
        into.write(header)
        while left > 0:
            block = fp.read(min(left, 1 << 20))
            if not block:
                break
            into.write(block)
            left -= len(block)
    except (BrokenPipeError, ConnectionResetError, struct.error):
        pass  # the program has what it needs, or stopped: it says why
    finally:
        try:
            into.close()
        except OSError:
            pass


def _save(image, fp, filename):
    raise OSError("cannot write Interleaf images: ileaf2pnm only reads them; save as PNG, "
                  "TIFF or another format")


Image.register_open(IleafImageFile.format, IleafImageFile, _accept)
Image.register_save(IleafImageFile.format, _save)
Image.register_extensions(IleafImageFile.format, [".img", ".ileaf"])
Image.register_mime(IleafImageFile.format, "image/x-interleaf")
