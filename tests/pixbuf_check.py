"""The gdk-pixbuf loader as programs use it, through Debian's gdk-pixbuf: every example opened
by GdkPixbuf (python3-gi) from a file and bit by bit (a PixbufLoader, as viewers feed it) with
the pixels of ileaf2pnm's PNM; a truncated image loaded as far as it goes; a compressed and a
non-Interleaf file refused with the program's message; eight threads loading at once; and
gdk-pixbuf-thumbnailer, which tumbler and GNOME use for image types, making a thumbnail.

usage: pixbuf_check.py CONVERTER LOADER EXAMPLES QUERY_LOADERS SYSTEM_LOADERS_FOLDER
"""
import io
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

from desktop_setup import install_loader, install_mime_type
from interleaf_files import LAYOUTS, claim, free_padding_claims

failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def rgb_rows(pixbuf):
    """The pixbuf's pixels as RGB bytes, row after row (rows in memory are padded)."""
    data = pixbuf.get_pixels()
    stride, width = pixbuf.get_rowstride(), pixbuf.get_width()
    channels = pixbuf.get_n_channels()
    rows = []
    for y in range(pixbuf.get_height()):
        row = data[y * stride:y * stride + width * channels]
        if channels == 4:
            row = bytes(b for i, b in enumerate(row) if i % 4 != 3)
        rows.append(bytes(row))
    return b"".join(rows)


def pnm_rgb(converter, path):
    from PIL import Image
    run = subprocess.run([converter, str(path)], capture_output=True)
    return Image.open(io.BytesIO(run.stdout)).convert("RGB").tobytes()


HOSTILE_WAYS = {
    "new_from_file": "GdkPixbuf.Pixbuf.new_from_file(path)",
    "at_size_128": "GdkPixbuf.Pixbuf.new_from_file_at_size(path, 128, 128)",
    "file_info": "info = GdkPixbuf.Pixbuf.get_file_info(path); print(info[1:]); "
                 "sys.exit(0 if info[0] else 1)",
}


def run_measured(command):
    """Status, seconds, peak memory in MiB and output of one process."""
    import time
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return (process.returncode, time.monotonic() - start, usage.ru_maxrss / 1024,
            output.decode(errors="replace").strip())


def hostile_files(work, GdkPixbuf):
    """Headers at the 16-bit limits with no pixels, every layout and both orders, headers that
    only padding would fill whose raster is 16 MiB at most, and a 1 x 1 image before a 4 GiB
    hole: every way a program opens them costs what the file holds. The claims are refused,
    never loaded; the hole is never read by the loader. The times are shown, not judged."""
    files = {}
    for name, depth, version, colormap in LAYOUTS:
        for big_endian in (True, False):
            path = work / f"claims-{name}-{'be' if big_endian else 'le'}.img"
            path.write_bytes(claim(depth, version, colormap, big_endian))
            files[path] = set()
    # Their size is theirs to tell: only a load would cost.
    for name, data in free_padding_claims():
        path = work / name
        path.write_bytes(data)
        files[path] = {"file_info"}
    hole = work / "one-pixel-before-a-hole.img"
    hole.write_bytes(claim(8, 3, False, True, 1, 1) + b"\x80\0")
    os.truncate(hole, 4 << 30)
    files[hole] = set(HOSTILE_WAYS) | {"thumbnailer"}
    for path, ways in files.items():
        for way, call in HOSTILE_WAYS.items():
            script = ("import gi, sys; gi.require_version('GdkPixbuf', '2.0'); "
                      "from gi.repository import GdkPixbuf; path = sys.argv[1]; " + call)
            status, seconds, mib, output = run_measured([sys.executable, "-c", script, str(path)])
            want = 0 if way in ways else 1
            print(f"     {path.name:32} {way:14} {seconds:6.2f} s {mib:6.1f} MiB  status {status}"
                  f"  {output.splitlines()[-1][:80] if output else ''}")
            result(status == want and mib < 64,
                   f"{path.name}, {way}: status {status}, {mib:.0f} MiB")
        thumbnail = work / "hostile-thumbnail.png"
        status, seconds, mib, output = run_measured(
            ["gdk-pixbuf-thumbnailer", "-s", "128", str(path), str(thumbnail)])
        print(f"     {path.name:32} {'thumbnailer':14} {seconds:6.2f} s {mib:6.1f} MiB  "
              f"status {status}  {output[:80]}")
        loads = "thumbnailer" in ways
        result((status == 0) == loads and thumbnail.exists() == loads and mib < 64,
               f"{path.name}, gdk-pixbuf-thumbnailer: status {status}, {mib:.0f} MiB")
        thumbnail.unlink(missing_ok=True)


# The loader's load(FILE*) called as gdk-pixbuf calls it, on a FILE over a pipe (fd 0); the
# pixels, packed, on standard output.
LOAD_FROM_PIPE = """
import ctypes, sys
module = ctypes.CDLL(sys.argv[1])
pixbuf = ctypes.CDLL("libgdk_pixbuf-2.0.so.0")
libc = ctypes.CDLL(None)
vtable = (ctypes.c_void_p * 32)()  # GdkPixbufModule: load is its fifth pointer
module.fill_vtable(vtable)
load = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)(vtable[4])
libc.fdopen.restype = ctypes.c_void_p
libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
error = ctypes.c_void_p()
made = load(libc.fdopen(0, b"rb"), ctypes.byref(error))
if not made:
    message = ctypes.cast(ctypes.c_void_p(error.value + 8), ctypes.POINTER(ctypes.c_char_p))
    sys.exit(message.contents.value.decode(errors="replace"))
for name, result in [("get_width", ctypes.c_int), ("get_height", ctypes.c_int),
                     ("get_rowstride", ctypes.c_int), ("get_pixels", ctypes.c_void_p)]:
    getattr(pixbuf, "gdk_pixbuf_" + name).restype = result
    getattr(pixbuf, "gdk_pixbuf_" + name).argtypes = [ctypes.c_void_p]
width, height = pixbuf.gdk_pixbuf_get_width(made), pixbuf.gdk_pixbuf_get_height(made)
stride, pixels = pixbuf.gdk_pixbuf_get_rowstride(made), pixbuf.gdk_pixbuf_get_pixels(made)
sys.stdout.buffer.write(b"".join(ctypes.string_at(pixels + y * stride, 3 * width)
                                 for y in range(height)))
"""

FROM_STREAM = """
import gi, os, sys
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio
made = GdkPixbuf.Pixbuf.new_from_stream(Gio.UnixInputStream.new(0, False), None)
stride, width = made.get_rowstride(), made.get_width()
data = made.get_pixels()
sys.stdout.buffer.write(b"".join(bytes(data[y * stride:y * stride + 3 * width])
                                 for y in range(made.get_height())))
"""

FROM_FILE = """
import gi, sys
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
"""


def fed_in_pieces(command, data, fifo=None):
    """Status, seconds, peak MiB, output and last line of errors of COMMAND reading DATA from a
    pipe on its standard input (or from FIFO), written in two parts a moment apart."""
    import time
    start = time.monotonic()
    writer = None
    if fifo is not None:
        writer = subprocess.Popen(["sh", "-c", 'cat > "$1"', "sh", str(fifo)],
                                  stdin=subprocess.PIPE)
    process = subprocess.Popen(command, stdin=subprocess.PIPE if fifo is None else None,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feed = writer or process
    try:
        feed.stdin.write(data[:len(data) // 2])
        feed.stdin.flush()
        time.sleep(0.3)
        feed.stdin.write(data[len(data) // 2:])
        feed.stdin.close()
    except BrokenPipeError:
        pass
    output = process.stdout.read()
    error = process.stderr.read().decode(errors="replace").strip()
    _, status, usage = os.wait4(process.pid, 0)
    if writer is not None:
        writer.wait()
    return (os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss / 1024,
            output, error.splitlines()[-1] if error else "")


def through_pipes(work, converter, loader, examples):
    """Bytes from a pipe, arriving in two parts: the loader's load(FILE*) and
    new_from_stream decode them as they are read; an example gives the program's pixels, a
    claim over 4 KiB is refused at the cost of what came. new_from_file on a FIFO (whose start
    gdk-pixbuf reads to learn the type, and can't seek back to) is refused as cheaply, saying
    why."""
    example = max(examples, key=lambda e: e.stat().st_size)
    want = pnm_rgb(converter, example)
    hostile = claim(1, 3, False, True, 32767, 4096) + bytes(4096 - 26)
    ways = {"load(FILE*) on a pipe": [sys.executable, "-c", LOAD_FROM_PIPE, loader],
            "new_from_stream on a pipe": [sys.executable, "-c", FROM_STREAM]}
    for way, command in ways.items():
        for label, data in [(example.name, example.read_bytes()), ("a claim over 4 KiB", hostile)]:
            status, seconds, mib, output, error = fed_in_pieces(command, data)
            if data is hostile:
                ok = status != 0 and "holds 4096 of the" in error and mib < 64
            else:
                ok = status == 0 and output == want and mib < 64
            result(ok, f"{way} carrying {label}: status {status}, {seconds:.2f} s, {mib:.0f} MiB"
                       f"{', ' + error[-100:] if error else ''}")
    fifo = work / "fifo"
    os.mkfifo(fifo)
    status, seconds, mib, _, error = fed_in_pieces([sys.executable, "-c", FROM_FILE, str(fifo)],
                                                   hostile + bytes(1 << 20), fifo)
    result(status != 0 and "pipe or FIFO whose start was read" in error and mib < 64,
           f"new_from_file on a FIFO carrying a claim and 1 MiB: status {status}, "
           f"{seconds:.2f} s, {mib:.0f} MiB, {error[-120:]}")


def main():
    converter, loader = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    examples = sorted(pathlib.Path(sys.argv[3]).glob("*.img"))
    query, system_loaders = sys.argv[4], pathlib.Path(sys.argv[5])
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        # The loader beside the system's own, as the package's trigger registers it.
        cache = install_loader(work, loader, query, system_loaders)
        listed = cache.read_text()
        os.environ["GDK_PIXBUF_MODULE_FILE"] = str(cache)
        # gdk-pixbuf asks the MIME database what a file is: ours, as the package installs it.
        data = install_mime_type(work, pathlib.Path(__file__).parent.parent / "integrations")
        os.environ["XDG_DATA_DIRS"] = f"{data}:/usr/share"
        os.environ["XDG_DATA_HOME"] = str(work / "none")
        result('"image/x-interleaf"' in listed and '"ileaf"' in listed,
               "gdk-pixbuf-query-loaders lists the loader for image/x-interleaf")
        # Its entry points alone: libileaf inside must not bind to another copy in the host.
        symbols = subprocess.run(["nm", "-D", "--defined-only", loader], capture_output=True,
                                 text=True, check=True).stdout.split()
        exported = {name for kind, name in zip(symbols[1::3], symbols[2::3])}
        result(exported == {"fill_vtable", "fill_info"},
               f"the loader exports its entry points alone: {sorted(exported)}")

        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib

        for path in examples:
            want = pnm_rgb(converter, path)
            from_file = GdkPixbuf.Pixbuf.new_from_file(str(path))
            fed = GdkPixbuf.PixbufLoader()
            data = path.read_bytes()
            for at in range(0, len(data), 7):  # in small pieces, as a viewer reading a stream
                fed.write(data[at:at + 7])
            fed.close()
            incremental = fed.get_pixbuf()
            # Found by its content: the name says nothing.
            renamed = work / "no extension"
            shutil.copy(path, renamed)
            by_content = GdkPixbuf.Pixbuf.new_from_file(str(renamed))
            result(rgb_rows(from_file) == want and rgb_rows(incremental) == want and
                   rgb_rows(by_content) == want,
                   f"{path.name}: {from_file.get_width()} x {from_file.get_height()}, from a "
                   f"file, fed in pieces and renamed: the PNM's pixels")

        # A truncated image: an error from a file; fed in pieces, the partial image (the rest
        # as the program pads it) with the error, as gdk-pixbuf's own loaders give it.
        cut = work / "cut.img"
        cut.write_bytes(examples[-1].read_bytes()[:-5])
        try:
            GdkPixbuf.Pixbuf.new_from_file(str(cut))
            result(False, "a truncated image loaded from a file as a plain success")
        except GLib.Error as e:
            result("ended early" in e.message, f"a truncated image from a file: {e.message}")
        fed = GdkPixbuf.PixbufLoader()
        fed.write(cut.read_bytes())
        try:
            fed.close()
            result(False, "a truncated image fed in pieces closed as a plain success")
        except GLib.Error as e:
            result(rgb_rows(fed.get_pixbuf()) == pnm_rgb(converter, cut) and
                   "ended early" in e.message,
                   "a truncated image fed in pieces: as far as it goes, the rest as the program "
                   "pads it, with the error")

        hostile_files(work, GdkPixbuf)
        through_pipes(work, converter, loader, examples)

        packed = work / "packed.img"
        data = bytearray(examples[0].read_bytes())
        data[24] = 1
        packed.write_bytes(bytes(data))
        big = work / "big.img"
        header = b"\x89OPS" + struct.pack(">h", 4) + bytes(12) + struct.pack(">hhh", 999, 800, 24)
        raster = bytes((x * 7 + y) % 256 for y in range(3 * 800) for x in range(1000))
        big.write_bytes(header + b"\0" + bytes(6) + raster)
        for path, want in [(packed, "Can't do compressed images.")]:
            try:
                GdkPixbuf.Pixbuf.new_from_file(str(path))
                result(False, f"{path.name} loaded")
            except GLib.Error as e:
                # gdk-pixbuf puts "Failed to load image NAME: " before the loader's message.
                result(e.message.endswith(": " + want), f"{path.name} refused: {e.message}")

        want_big = pnm_rgb(converter, big)
        problems = []

        def load_many():
            for _ in range(15):
                if rgb_rows(GdkPixbuf.Pixbuf.new_from_file(str(big))) != want_big:
                    problems.append("different pixels")

        threads = [threading.Thread(target=load_many) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        result(not problems, f"eight threads at once, 15 loads of a 999 x 800 image each: "
                             f"{len(problems)} differed")

        thumbnail = work / "thumbnail.png"
        run = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "128", str(big), str(thumbnail)],
                             capture_output=True, text=True)
        made = thumbnail.exists() and GdkPixbuf.Pixbuf.new_from_file(str(thumbnail))
        result(run.returncode == 0 and made and made.get_width() == 128 and
               made.get_height() in (102, 103),
               f"gdk-pixbuf-thumbnailer -s 128: "
               f"{(made.get_width(), made.get_height()) if made else run.stderr.strip()}")

    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
