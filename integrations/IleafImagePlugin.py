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
"""
import io
import os
import shutil
import struct
import subprocess
import sys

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


def _set_mode(image, mode):
    # Pillow 10.1 made mode a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class IleafImageFile(ImageFile.ImageFile):
    format = "ILEAF"
    format_description = "Interleaf raster image"

    def _open(self):
        # A compressed image opens too: loading then reports ileaf2pnm's refusal.
        header = self.fp.read(31)
        if not _accept(header) or len(header) < 25:
            raise SyntaxError("not an Interleaf raster image")
        order = ">" if header[:4] == BIG_ENDIAN else "<"
        version, = struct.unpack(order + "h", header[4:6])
        width, height, depth = struct.unpack(order + "hhh", header[18:24])
        colors = 0
        if not (depth in (1, 8) and version <= 3) and len(header) >= 31:
            marker, size = struct.unpack(order + "ih", header[25:31])
            colors = size if marker == COLORMAP_MARKER and size > 0 else 0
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
        return Image.Image.load(self)

    def _decode(self):
        command = [_program(), "--png", "--quiet"]
        path = getattr(self, "filename", None)
        if path and os.path.isfile(path):
            command.append(os.fspath(path))
            data = None
        else:  # a file object: its bytes go to standard input
            self.fp.seek(0)
            data = self.fp.read()
        # On Windows, no console window flashes up for the program.
        flags = getattr(subprocess, "CREATE_NO_WINDOW", 0)
        run = subprocess.run(command, input=data, stdin=None if data is not None else
                             subprocess.DEVNULL, capture_output=True, creationflags=flags)
        message = run.stderr.decode("utf-8", "replace").strip()
        message = message.removeprefix("ileaf2pnm: ")
        if run.returncode != 0:
            ended_early = run.returncode == 1 and " ended early: " in message and run.stdout
            if not ended_early:
                raise OSError(message or f"ileaf2pnm ended with status {run.returncode}")
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated ({message})")
        converted = Image.open(io.BytesIO(run.stdout))
        converted.load()
        self.im = converted.im
        _set_mode(self, converted.mode)
        self._size = converted.size
        if converted.mode == "P":
            self.palette = converted.palette


Image.register_open(IleafImageFile.format, IleafImageFile, _accept)
Image.register_extensions(IleafImageFile.format, [".img", ".ileaf"])
Image.register_mime(IleafImageFile.format, "image/x-interleaf")
