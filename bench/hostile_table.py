"""Every host against every file made to cost, as a Markdown table: seconds, peak memory of
the process, bytes written, and the outcome (status, or the host's exception).

Files: a header claiming 32767 x 32767 in each layout and byte order with nothing behind it
(31 or 26 bytes), headers whose raster is 16 MiB at most but whose samples a host would hold
many times over (tests/interleaf_files.py), a 1 x 1 image before a 4 GiB hole, and an 8000 x 4000 gray image cut at
70%. Hosts: the program (PNM, PNG, thumbnail, -o, a folder run, from a pipe), the library's
C host, gdk-pixbuf (whole file, at 128 pixels, file info, gdk-pixbuf-thumbnailer) and the
Pillow plugin (by name and as a file object), and QImageReader with each Qt image plugin (the
tests' qt_read, from a file).

usage: hostile_table.py PROGRAM LIBRARY_HOST LOADER QUERY_LOADERS LOADERS_FOLDER PLUGIN_FOLDER
       [QT_READ QT_PLUGIN_FOLDER]...
"""
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from desktop_setup import install_mime_type  # noqa: E402
from interleaf_files import LAYOUTS, claim, free_padding_claims  # noqa: E402

def measured(command, stdin=None, written=None, env=None):
    """Seconds, peak MiB, bytes written (standard output, or the files under written) and the
    status with the last line of standard error."""
    # Started by time(1), a small program: a child of this Python would report Python's
    # memory as its own peak (the peak survives exec).
    peak_file = tempfile.NamedTemporaryFile(delete=False)
    peak_file.close()
    start = time.monotonic()
    with open(stdin or os.devnull, "rb") as source:
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file.name, *command],
                                   stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=env)
        out_bytes = 0
        while block := process.stdout.read(1 << 20):
            out_bytes += len(block)
        err = process.stderr.read().decode(errors="replace").strip().splitlines()
        _, status, _ = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    peak_lines = pathlib.Path(peak_file.name).read_text().split()
    os.unlink(peak_file.name)
    peak_kib = int(peak_lines[-1]) if peak_lines and peak_lines[-1].isdigit() else 0
    err = [line for line in err if not line.startswith("Command exited with")]
    if written is not None:
        out_bytes = sum(f.stat().st_size for f in pathlib.Path(written).rglob("*") if f.is_file())
    outcome = f"status {os.waitstatus_to_exitcode(status)}"
    if err:
        outcome += ": " + err[-1][:90].replace("|", "/").replace(str(pathlib.Path(
            tempfile.gettempdir())), "")
    return seconds, peak_kib / 1024, out_bytes, outcome


def main():
    program, host, loader, query, loaders, plugin = sys.argv[1:7]
    qt = list(zip(sys.argv[7::2], sys.argv[8::2]))
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        files = []
        for name, depth, version, colormap in LAYOUTS:
            for big in (True, False):
                path = work / f"claims-{name}-{'be' if big else 'le'}.img"
                path.write_bytes(claim(depth, version, colormap, big))
                files.append(path)
        # At most 16 MiB of raster, which the raster's count pads for nothing, but many times
        # that in the samples a host holds: each host counts what it holds.
        for name, data in free_padding_claims():
            path = work / name
            path.write_bytes(data)
            files.append(path)
        hole = work / "one-pixel-then-4-GiB-hole.img"
        hole.write_bytes(b"\x89OPS" + struct.pack(">h", 3) + bytes(12) +
                         struct.pack(">hhh", 1, 1, 8) + b"\0\0\x80\0")
        os.truncate(hole, 4 << 30)
        cut = work / "gray-8000x4000-cut-at-70-percent.img"
        raster = bytes(range(256)) * (8000 * 4000 // 256)
        cut.write_bytes((b"\x89OPS" + struct.pack(">h", 3) + bytes(12) +
                         struct.pack(">hhh", 8000, 4000, 8) + b"\0\0" + raster)
                        [:26 + len(raster) * 7 // 10])
        files += [hole, cut]

        cache = work / "loaders.cache"
        cache.write_text(subprocess.run([query, loader], capture_output=True, text=True).stdout)
        # gdk-pixbuf knows a file's format by its MIME type: ours in a database of its own.
        share = install_mime_type(work, pathlib.Path(__file__).resolve().parent.parent /
                                  "integrations")
        env_pixbuf = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache),
                          XDG_DATA_DIRS=f"{share}:/usr/share", XDG_DATA_HOME=str(work / "none"))
        os.environ.update(env_pixbuf)
        # The Pillow plugin loads libileaf.so.1: the build's, beside the program's folder.
        os.environ.setdefault("LD_LIBRARY_PATH",
                              str(pathlib.Path(program).resolve().parents[1] / "libileaf"))
        python = "/usr/bin/python3"
        gdk = ("import gi, sys; gi.require_version('GdkPixbuf', '2.0'); "
               "from gi.repository import GdkPixbuf; p = sys.argv[1]; ")
        pil = (f"import sys; sys.path.insert(0, '{plugin}'); import IleafImagePlugin; "
               "from PIL import Image; Image.MAX_IMAGE_PIXELS = None; p = sys.argv[1]; ")
        ways = [
            ("ileaf2pnm F", lambda f: measured([program, str(f)])),
            ("ileaf2pnm --png F", lambda f: measured([program, "--png", str(f)])),
            ("ileaf2pnm -s 128 F", lambda f: measured([program, "-s", "128", str(f)])),
            ("ileaf2pnm < F (a pipe)", lambda f: measured(
                ["sh", "-c", f"cat '{f}' | '{program}'"])),
            ("ileaf2pnm --output-dir-flat", lambda f: measured(
                [program, "--output-dir-flat", str(work / "out"), str(f)], written=work / "out")),
            ("libileaf C host", lambda f: measured([host, str(work / "host-out"), str(f)],
                                                   written=work / "host-out")),
            ("gdk_pixbuf new_from_file", lambda f: measured(
                [python, "-c", gdk + "GdkPixbuf.Pixbuf.new_from_file(p)", str(f)])),
            ("gdk_pixbuf at 128", lambda f: measured(
                [python, "-c", gdk + "GdkPixbuf.Pixbuf.new_from_file_at_size(p, 128, 128)",
                 str(f)])),
            ("gdk_pixbuf_get_file_info", lambda f: measured(
                [python, "-c", gdk + "i = GdkPixbuf.Pixbuf.get_file_info(p); print(i[1:]); "
                 "sys.exit(0 if i[0] else 1)", str(f)])),
            ("gdk-pixbuf-thumbnailer", lambda f: measured(
                ["gdk-pixbuf-thumbnailer", "-s", "128", str(f), str(work / "thumbs" / "t.png")],
                written=work / "thumbs")),
            ("Pillow by name", lambda f: measured(
                [python, "-c", pil + "Image.open(p).load()", str(f)])),
            ("Pillow file object", lambda f: measured(
                [python, "-c", pil + "Image.open(open(p, 'rb')).load()", str(f)])),
        ]
        for reader, plugins in qt:
            env = dict(os.environ, QT_PLUGIN_PATH=plugins, QT_QPA_PLATFORM="offscreen")
            ways.append((f"QImageReader ({pathlib.Path(reader).name})",
                         lambda f, reader=reader, env=env: measured(
                             [reader, str(f), str(work / "thumbs" / "q.pnm")],
                             written=work / "thumbs", env=env)))
        print("| file | host | seconds | peak MiB | bytes written | outcome |")
        print("|---|---|---|---|---|---|")
        for f in files:
            for name, way in ways:
                for folder in ("out", "host-out", "thumbs"):
                    (work / folder).mkdir(exist_ok=True)
                seconds, mib, written, outcome = way(f)
                print(f"| {f.name} | {name} | {seconds:.2f} | {mib:.1f} | {written:,} | "
                      f"{outcome} |", flush=True)
                for folder in ("out", "host-out", "thumbs"):
                    subprocess.run(["rm", "-rf", str(work / folder)])
                (work / "t.png").unlink(missing_ok=True)


if __name__ == "__main__":
    main()
