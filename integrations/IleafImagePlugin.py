"""Interleaf raster images in Pillow, decoded in this process by libileaf.

    import IleafImagePlugin        # registers the format
    from PIL import Image
    Image.open("figure.img").save("figure.png")

The pixels come from libileaf (the system's libileaf.so.1, or the one installed into the
same prefix as this module; ileaf.dll beside this module on Windows), through ctypes: no
program is started and nothing is compiled when installing. Opening reads the header alone
(size and mode); Pillow's Image.MAX_IMAGE_PIXELS applies as to its own formats. Loading reads the header and the raster and nothing after them, from a file or any
file object, a block at a time, into the image: a file object holding gigabytes after a small
image costs what the image holds, and a header claiming gigabytes over a few bytes is refused
before anything is allocated.

A 1-bit image loads as mode "1", an 8-bit gray image as "L", an 8-bit image with a colormap as
"P" with the colormap as its palette, a 24-bit image as "RGB". A file that libileaf refuses
raises OSError with its message (from Image.open where the header is at fault); an image that
ended early raises Pillow's truncated-image OSError, unless ImageFile.LOAD_TRUNCATED_IMAGES is
set, when the padded image (the missing bytes white) is returned, as ileaf2pnm pads it.

verify() checks the header and that the file holds every byte of the raster. A file that
Pillow opened by name is closed after load(), as Pillow's own formats do. draft() (and so
Image.thumbnail()) has libileaf decode a thumbnail instead of the whole image, area-averaged
as ileaf2pnm's: a 1-bit image then loads as "L" and a colormap image as "RGB". Interleaf
images can't be written.
"""
import ctypes
import io
import os
import re
import sys
import sysconfig

from PIL import Image, ImageFile, ImagePalette

BIG_ENDIAN = b"\x89OPS"
LITTLE_ENDIAN = b"SPO\x89"

_TRUNCATED, _NEED_MORE, _NOT_INTERLEAF = 1, 2, -2
_STRIP_BYTES = 1 << 20  # decoded and handed to Pillow a strip of about this many at a time


def _accept(prefix):
    return prefix[:4] in (BIG_ENDIAN, LITTLE_ENDIAN)


class _Info(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("depth", ctypes.c_int), ("channels", ctypes.c_int),
                ("big_endian", ctypes.c_int), ("colormap_entries", ctypes.c_int)]


class _ImageInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t)] + _Info._fields_ + [
        ("header_bytes", ctypes.c_uint64), ("image_bytes", ctypes.c_uint64)]


_READER = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_library = None


def _declare(library):
    decoder, uint32, uint64 = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint64
    for name, result, arguments in [
            ("ileaf_decoder_new", decoder, []),
            ("ileaf_decoder_free", None, [decoder]),
            ("ileaf_set_reader", ctypes.c_int, [decoder, _READER, ctypes.c_void_p]),
            ("ileaf_set_source_size", ctypes.c_int, [decoder, uint64]),
            ("ileaf_set_pad_truncated", ctypes.c_int, [decoder, ctypes.c_int]),
            ("ileaf_set_name", ctypes.c_int, [decoder, ctypes.c_char_p]),
            ("ileaf_read_info", ctypes.c_int, [decoder, ctypes.POINTER(_Info)]),
            ("ileaf_set_output_size", ctypes.c_int, [decoder, uint32, uint32]),
            ("ileaf_set_raw_rows", ctypes.c_int, [decoder, ctypes.c_int]),
            ("ileaf_get_colormap", ctypes.c_int, [decoder, ctypes.c_char_p]),
            ("ileaf_decode_rows", ctypes.c_int, [decoder, ctypes.c_void_p, ctypes.c_size_t,
                                                 uint32]),
            ("ileaf_bytes_needed", uint64, [decoder, uint32]),
            ("ileaf_set_held_row_bytes", ctypes.c_int, [decoder, uint64]),
            ("ileaf_append", ctypes.c_int, [decoder, ctypes.c_char_p, ctypes.c_size_t]),
            ("ileaf_finish", ctypes.c_int, [decoder]),
            ("ileaf_rows_done", uint32, [decoder]),
            ("ileaf_rows_available", uint32, [decoder]),
            ("ileaf_probe", ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.POINTER(_ImageInfo)]),
            ("ileaf_message", ctypes.c_char_p, [decoder])]:
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments


def _library_names():
    """Where libileaf is looked for: on Windows ileaf.dll beside this module; elsewhere first
    the one installed with this module into the same prefix (PREFIX/lib/pythonX.Y/dist-packages
    beside PREFIX/lib/<multiarch>), as an install into /usr/local or ~/.local puts them, so
    that an older copy earlier on the library path doesn't stand in for it; then the system's
    (found as the dynamic linker finds libraries)."""
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        return [os.path.join(here, "ileaf.dll")]
    name = "libileaf.1.dylib" if sys.platform == "darwin" else "libileaf.so.1"
    lib = os.path.dirname(os.path.dirname(here))
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    return [os.path.join(lib, folder, name) for folder in (multiarch, "") if
            os.path.isfile(os.path.join(lib, folder, name))] + [name]


def _load_library():
    """libileaf, loaded once."""
    global _library
    if _library is None:
        errors = []
        for name in _library_names():
            try:
                library = ctypes.CDLL(name)
                _declare(library)  # an older library lacks some: the next one is tried
                break
            except (OSError, AttributeError) as e:
                errors.append(str(e))
        else:
            raise OSError(f"Interleaf images need libileaf, the Interleaf decoding library, "
                          f"which is not installed ({'; '.join(errors)}); on Debian: "
                          f"apt install libileaf1")
        _library = library
    return _library


def _source_size(fp):
    """The bytes from the file object's position to its end, or None where it can't say."""
    try:
        here = fp.tell()
        end = fp.seek(0, os.SEEK_END)
        fp.seek(here)
        return max(0, end - here)
    except (AttributeError, OSError, ValueError):
        return None


class _Decoder:
    """One libileaf decoder reading from a file object, from its current position."""

    def __init__(self, fp, name, sized=True, push=False):
        """A decoder reading FP from its position; with PUSH, one whose bytes are appended."""
        self.library = _load_library()
        self.fp, self.error = fp, None
        self.rest = b""  # what a read gave past what was asked
        self.readinto = hasattr(fp, "readinto")
        self.handle = self.library.ileaf_decoder_new()
        if not self.handle:
            raise MemoryError("no memory for an Interleaf decoder")
        if push:
            return
        self.reader = _READER(self._read)  # kept: libileaf calls it until the decoder is freed
        self.library.ileaf_set_reader(self.handle, self.reader, None)
        self.library.ileaf_set_name(self.handle, os.fsencode(name))
        size = _source_size(fp) if sized else None
        if size is not None:
            self.library.ileaf_set_source_size(self.handle, size)

    def _read(self, user, buffer, size):
        # A file object is trusted for nothing: a read may give more than asked (kept for the
        # next), fewer, or not bytes at all; readinto may claim more than it wrote.
        try:
            into = (ctypes.c_char * size).from_address(buffer)
            if not self.rest and self.readinto:
                try:
                    count = self.fp.readinto(memoryview(into).cast("B")) or 0
                    if not 0 <= count <= size:
                        raise OSError(f"readinto gave {count} bytes for {size}")
                    return count
                except (AttributeError, NotImplementedError, io.UnsupportedOperation):
                    self.readinto = False  # a RawIOBase that implements read alone
            block = self.rest or self.fp.read(size)
            block = bytes(memoryview(block).cast("B")) if block else b""
            self.rest = block[size:]
            block = block[:size]
            ctypes.memmove(into, block, len(block))
            return len(block)
        except Exception as e:  # said by the call that read, not lost in the callback
            self.error = e
            return -1

    def message(self):
        return self.library.ileaf_message(self.handle).decode("utf-8", "replace")

    def check(self, status):
        if status < 0:
            if self.error is not None:
                raise self.error
            raise OSError(self.message())
        return status

    def info(self):
        info = _Info()
        status = self.library.ileaf_read_info(self.handle, ctypes.byref(info))
        if status == _NOT_INTERLEAF:
            raise SyntaxError("not an Interleaf raster image")
        self.check(status)
        return info

    def prepare(self, mode, width, height):
        """After the header: rows of width x height in the packing of an image of MODE (the
        file's own for "1" and "P": bits, 1 white, or colormap indices), the padding counted
        in what Pillow holds for them. The bytes of a row, and the colormap for "P"."""
        library, handle = self.library, self.handle
        info = self.info()
        if (width, height) != (info.width, info.height):
            self.check(library.ileaf_set_output_size(handle, width, height))
        if mode in ("1", "P"):
            self.check(library.ileaf_set_raw_rows(handle, 1))
        colormap = None
        if mode == "P":
            buffer = ctypes.create_string_buffer(768)
            self.check(library.ileaf_get_colormap(handle, buffer))
            colormap = buffer.raw
        self.check(library.ileaf_set_held_row_bytes(handle, _held_row_bytes(mode, width)))
        return {"1": (width + 7) // 8, "L": width, "P": width}.get(mode, width * 3), colormap

    def decode_into(self, unpack, row, rows):
        """The next ROWS rows, of ROW bytes, into Pillow's raw decoder UNPACK, a strip at a
        time; whether any byte of them was missing."""
        truncated = False
        strip_rows = max(1, min(rows, _STRIP_BYTES // row))
        strip = ctypes.create_string_buffer(row * strip_rows)
        while rows > 0:
            count = min(strip_rows, rows)
            status = self.check(self.library.ileaf_decode_rows(self.handle, strip, row, count))
            truncated = truncated or status == _TRUNCATED
            unpack.decode(ctypes.string_at(strip, row * count))
            rows -= count
        return truncated

    def close(self):
        if self.handle:
            self.library.ileaf_decoder_free(self.handle)
            self.handle = None


def _held_row_bytes(mode, width):
    """The bytes Pillow holds for a row of an image of MODE: one a pixel for "1", "L" and
    "P", four for "RGB"."""
    return width * (4 if mode == "RGB" else 1)


def _set_mode(image, mode):
    # Pillow 10.1 made mode a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class IleafImageFile(ImageFile.ImageFile):
    format = "ILEAF"
    format_description = "Interleaf raster image"

    def _name(self):
        name = getattr(self, "filename", None) or getattr(self.fp, "name", None)
        return os.fspath(name) if isinstance(name, (str, bytes, os.PathLike)) else "image"

    def _open(self):
        # Where the file object's size is known, a header that only padding past the budget
        # would fill is refused here, before Pillow allocates the image (as ImageFile.Parser
        # does right after opening; there an OSError means "not enough data yet").
        size = _source_size(self.fp)
        decoder = _Decoder(self.fp, self._name(), sized=False)
        try:
            info = decoder.info()
            if info.depth == 1:
                mode = "1"
            elif info.depth == 8:
                mode = "P" if info.colormap_entries > 0 else "L"
            else:
                mode = "RGB"
            # Pillow's bomb limit first, as for its own formats.
            Image._decompression_bomb_check((info.width, info.height))
            if size is not None:
                decoder.check(decoder.library.ileaf_set_source_size(decoder.handle, size))
            decoder.check(decoder.library.ileaf_set_held_row_bytes(
                decoder.handle, _held_row_bytes(mode, info.width)))
        finally:
            decoder.close()
        _set_mode(self, mode)
        self._size = (info.width, info.height)
        self.tile = [("ileaf", (0, 0, info.width, info.height), 0, None)]

    def load(self):
        if self.tile:
            try:
                self._decode()
            finally:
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
        try:
            self._verify()
        except BaseException:
            # As ImageFile.verify does when it passes: a file opened by name is closed.
            if self._exclusive_fp:
                self.fp.close()
                self.fp = None
            raise
        super().verify()

    def _verify(self):
        self.fp.seek(0)
        have = _source_size(self.fp)
        decoder = _Decoder(self.fp, self._name(), sized=False)
        try:
            try:
                info = decoder.info()
            except OSError as e:
                raise SyntaxError(str(e)) from e
            want = decoder.library.ileaf_bytes_needed(decoder.handle, info.height)
        finally:
            decoder.close()
        if have is not None and have < want:
            raise SyntaxError(f"image file is truncated: have {have} bytes, want {want}")

    def draft(self, mode, size):
        """Has libileaf decode a smaller image instead of the whole one: the smallest of the
        image's shape with each side at least the size asked, as JPEG's draft gives."""
        if not self.tile or size is None:
            return None
        width, height = self.size
        want_width, want_height = (max(1, int(-(-side // 1))) for side in size)
        # One factor for both sides, the larger of the two asked for; sides rounded up.
        if want_width * height >= want_height * width:
            scaled = (want_width, -(-height * want_width // width))
        else:
            scaled = (-(-width * want_height // height), want_height)
        scaled = (min(width, scaled[0]), min(height, scaled[1]))
        if scaled == (width, height):
            return None
        self._size = scaled
        _set_mode(self, {"1": "L", "P": "RGB"}.get(self.mode, self.mode))
        self.tile = [("ileaf", (0, 0) + self.size, 0, None)]
        return self.mode, (0, 0) + self.size

    def _decode(self):
        self.fp.seek(0)
        decoder = _Decoder(self.fp, self._name())
        try:
            self._decode_with(decoder)
        finally:
            decoder.close()

    def _decode_with(self, decoder):
        width, height = self.size
        row, colormap = decoder.prepare(self.mode, width, height)
        if colormap is not None:
            self.palette = ImagePalette.raw("RGB", colormap)
        image = Image.core.new(self.mode, self.size)
        unpack = Image._getdecoder(self.mode, "raw", (self.mode, 0, 1))
        unpack.setimage(image, (0, 0, width, height))
        try:
            truncated = decoder.decode_into(unpack, row, height)
        finally:
            unpack.cleanup()
        if truncated and not ImageFile.LOAD_TRUNCATED_IMAGES:
            # Pillow's own words for it, with what was there: the image is refused, so the
            # library's account of the padded rows is left out.
            raise OSError("image file is truncated" + _counts(decoder.message()))
        self.im = image


class IleafDecoder(ImageFile.PyDecoder):
    """The decoder ImageFile.Parser (and so Django's get_image_dimensions) feeds bytes as they
    arrive: appended to libileaf, the rows there decoded into the image as they come."""

    _pulls_fd = False

    def init(self, args):
        self.ileaf = _Decoder(None, "image", push=True)
        self.unpack = None
        self.rows = self.truncated = 0
        # The parser gives no end but an empty buffer after the last one, and none at all
        # when the whole file came at once: the image's length, from its header, says when
        # every byte is there.
        self.head, self.given, self.whole = b"", 0, None

    def decode(self, buffer):
        library, handle = self.ileaf.library, self.ileaf.handle
        buffer = bytes(buffer)
        if buffer:
            self.ileaf.check(library.ileaf_append(handle, buffer, len(buffer)))
            self.given += len(buffer)
            if self.whole is None:
                self.head = (self.head + buffer)[:799]
                info = _ImageInfo(size=ctypes.sizeof(_ImageInfo))
                if library.ileaf_probe(self.head, len(self.head), ctypes.byref(info)) == 0:
                    self.whole = info.image_bytes
        if not buffer or (self.whole is not None and self.given >= self.whole):
            self.ileaf.check(library.ileaf_finish(handle))
        if self.unpack is None:
            status = library.ileaf_read_info(handle, ctypes.byref(_Info()))
            if status == _NEED_MORE:
                return len(buffer), 0
            self.rows, width = self.state.ysize, self.state.xsize
            self.row, colormap = self.ileaf.prepare(self.mode, width, self.rows)
            if colormap is not None:
                self.im.putpalette("RGB", colormap)
            self.unpack = Image._getdecoder(self.mode, "raw", (self.mode, 0, 1))
            self.unpack.setimage(self.im, (self.state.xoff, self.state.yoff,
                                           self.state.xoff + width, self.state.yoff + self.rows))
        ready = library.ileaf_rows_available(handle)
        if self.ileaf.decode_into(self.unpack, self.row, ready):
            self.truncated = True
        if library.ileaf_rows_done(handle) < self.rows:
            return len(buffer), 0
        if self.truncated and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise OSError("image file is truncated" + _counts(self.ileaf.message()))
        return -1, 0

    def cleanup(self):
        if self.unpack is not None:
            self.unpack.cleanup()
        self.ileaf.close()


def _counts(message):
    counts = re.search(r"have \d+ bytes, want \d+", message)
    return f" ({counts[0]})" if counts else ""


def _save(image, fp, filename):
    raise OSError("cannot write Interleaf images: ileaf2pnm only reads them; save as PNG, "
                  "TIFF or another format")


Image.register_open(IleafImageFile.format, IleafImageFile, _accept)
Image.register_decoder("ileaf", IleafDecoder)
Image.register_save(IleafImageFile.format, _save)
Image.register_extensions(IleafImageFile.format, [".img", ".ileaf"])
Image.register_mime(IleafImageFile.format, "image/x-interleaf")
