"""The Qt image plugin read through QImageReader as Qt programs read images (qt_read, built
against the same Qt): every example and sample from a file and from a pipe, with the program's
pixels; the templates from a file and a sequential device; scaled reads against the program's
thumbnails; a truncated file, a text file, the hostile files of the library's own tests
(within seconds and a few MiB), and, with Qt 6, the allocation limit.

usage: qt_check.py CONVERTER QT_READ PLUGIN_FOLDER EXAMPLES TEMPLATES SAMPLES
"""
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

from interleaf_files import free_padding_claims, LAYOUTS, claim, refused_files

passed, failed = 0, 0

def result(ok, text):
    global passed, failed
    print(("ok   " if ok else "FAIL ") + text)
    if ok:
        passed += 1
    else:
        failed += 1


def pixels(data):
    image = Image.open(io.BytesIO(data) if isinstance(data, bytes) else data).convert("RGB")
    return image.size, image.tobytes()


class QtRead:
    def __init__(self, program, out):
        self.program, self.out = program, out

    def run(self, path, *options, pipe=False, feed_bytes=None, discard=False):
        """Status, standard output and error, seconds, peak MiB (through time(1), whose own
        child is qt_read alone) and the image read, if any (none when DISCARD: the cost of
        the read alone, without the copy written out)."""
        peak = self.out.with_suffix(".peak")
        command = ["/usr/bin/time", "-f", "%M", "-o", str(peak), self.program,
                   "-" if pipe else str(path), "/dev/null" if discard else str(self.out),
                   *options]
        if self.out.exists():
            self.out.unlink()
        start = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.PIPE if pipe else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feeder = None
        if pipe:
            def feed():
                try:
                    with open(path, "rb") as source:
                        left = feed_bytes if feed_bytes is not None else os.path.getsize(path)
                        while left > 0 and (block := source.read(min(left, 1 << 16))):
                            process.stdin.write(block)
                            left -= len(block)
                except BrokenPipeError:
                    pass  # the reader has what it needs
                finally:
                    try:
                        process.stdin.close()
                    except BrokenPipeError:
                        pass
            feeder = threading.Thread(target=feed)
            feeder.start()
        out, err = process.communicate(timeout=120) if not pipe else (
            process.stdout.read(), process.stderr.read())
        process.wait()
        if feeder:
            feeder.join()
        seconds = time.monotonic() - start
        lines = peak.read_text().split()
        peak_mib = int(lines[-1]) / 1024 if lines and lines[-1].isdigit() else 0
        image = self.out.read_bytes() if self.out.exists() and process.returncode == 0 else None
        return (process.returncode, out.decode(errors="replace"), err.decode(errors="replace"),
                seconds, peak_mib, image)


def main():
    converter, qt_read, plugins = sys.argv[1:4]
    examples, templates, samples = map(pathlib.Path, sys.argv[4:7])
    os.environ["QT_PLUGIN_PATH"] = plugins
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    major = 6 if "qt6" in pathlib.Path(qt_read).name else 5
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        reader = QtRead(qt_read, work / "out.pnm")

        # Its entry points alone: libileaf inside must not bind to another copy in the host.
        plugin = pathlib.Path(plugins) / "imageformats" / "libqileaf.so"
        symbols = subprocess.run(["nm", "-D", "--defined-only", str(plugin)],
                                 capture_output=True, text=True, check=True).stdout.split()
        exported = set(symbols[2::3])
        entry = "qt_plugin_query_metadata_v2" if major == 6 else "qt_plugin_query_metadata"
        result(exported == {"qt_plugin_instance", entry},
               f"Qt {major}: the plugin exports its entry points alone: {sorted(exported)}")

        # Every example and sample, from a file and from a pipe, found by content.
        images = sorted(examples.glob("*.img")) + sorted(samples.glob("*.img"))
        for path in images:
            want = subprocess.run([converter, str(path)], capture_output=True)
            if want.returncode != 0:
                continue  # the samples the program refuses are checked below as refusals
            expected = pixels(want.stdout)
            for pipe in (False, True):
                status, out, err, _, _, image = reader.run(path, pipe=pipe)
                size = "size %dx%d" % expected[0]
                result(status == 0 and "format ileaf " + size in out and
                       pixels(image) == expected,
                       f"Qt {major} {path.name} {'from a pipe' if pipe else 'from a file'}:"
                       f" {out.strip().splitlines()[0] if out.strip() else err.strip()}")
        status, out, _, _, _, image = reader.run(examples / "rgb-be.img", "--format")
        result(status == 0, f"Qt {major}: the format named 'ileaf' reads too")

        run = subprocess.run([qt_read, "--templates", str(examples), str(templates)],
                             capture_output=True, text=True)
        print(run.stdout, end="")
        result(run.returncode == 0, f"Qt {major}: every example equals its PNG template, "
                                    "from a file and from a sequential device")

        # Scaled reads, as thumbnailers ask: the program's own thumbnails.
        page = work / "page.img"
        page.write_bytes(claim(8, 3, False, True, 2550, 3300) + bytes(range(250)) *
                         (2550 * 3300 // 250))
        for source in (page, examples / "mapped-be-256-colors.img"):
            for box in (128, 31):
                thumb = subprocess.run([converter, "-s", str(box), str(source)],
                                       capture_output=True).stdout
                want = pixels(thumb)
                status, out, err, _, _, image = reader.run(source, "--scaled",
                                                           "%dx%d" % want[0])
                result(status == 0 and pixels(image) == want,
                       f"Qt {major} scaled to {want[0]}: the program's -s {box} of {source.name}")

        # A truncated image is shown padded, as the program pads it, and said so: in the log
        # and in the image's text.
        cut, packed, text = refused_files(work, examples)
        padded = subprocess.run([converter, str(cut)], capture_output=True)
        for pipe in (False, True):
            status, out, err, _, _, image = reader.run(cut, pipe=pipe)
            shown = status == 0 and image is not None and padded.returncode == 1 and \
                pixels(image) == pixels(padded.stdout)
            said = "ended early" in err and "padded with 255" in err and \
                "--pad-truncated" not in err and "ended early" in out.split("truncated ", 1)[-1]
            result(shown and said, f"Qt {major} shows {cut.name} padded"
                                   f"{' from a pipe' if pipe else ''}, as the program does, and"
                                   f" says so: {(err.strip().splitlines() or ['(nothing)'])[-1]}")

        # Refusals: a compressed image, a text file.
        for path, says in ((packed, "compressed"), (text, "")):
            for pipe in (False, True):
                status, out, err, _, _, image = reader.run(path, pipe=pipe)
                result(status == 1 and image is None and says in err,
                       f"Qt {major} refuses {path.name} {'from a pipe' if pipe else ''}: "
                       f"{(err.strip().splitlines() or ['(nothing said)'])[-1]}")

        # Hostile files: claims of 32767 x 32767 over 26 to 31 bytes, and a 1 x 1 image before
        # a 4 GiB hole; within seconds and a few MiB over reading a small image.
        _, _, _, _, baseline, _ = reader.run(examples / "rgb-be.img")
        hostile = []
        for name, depth, version, colormap in LAYOUTS:
            for big in (True, False):
                path = work / f"claims-{name}-{'be' if big else 'le'}.img"
                path.write_bytes(claim(depth, version, colormap, big))
                hostile.append((path, False))
        hole = work / "one-pixel-then-4-GiB-hole.img"
        hole.write_bytes(claim(8, 3, False, True, 1, 1) + b"\x80\0")
        os.truncate(hole, 4 << 30)
        hostile.append((hole, True))
        for path, reads in hostile:
            for pipe in (False, True):
                status, out, err, seconds, peak, image = reader.run(
                    path, pipe=pipe, feed_bytes=1 << 20 if path == hole else None)
                good = (status == 0 and pixels(image) == ((1, 1), b"\x80" * 3)) if reads else \
                    (status == 1 and "too few to pad the rest" in err)
                result(good and seconds < 5 and peak < baseline + 4,
                       f"Qt {major} {path.name}{' from a pipe' if pipe else ''}: status {status},"
                       f" {seconds:.2f} s, peak {peak:.1f} MiB (a small image: {baseline:.1f})")

        # A running process's output, a sequential device whose buffer is empty until the
        # process writes: an 88 KB image from `cat`, and one written in two parts a second
        # apart, are waited for and read whole.
        big = work / "big-gray.img"
        big.write_bytes(claim(8, 3, False, True, 300, 300) +
                        bytes((x * 3 + y) % 251 for y in range(300) for x in range(300)))
        mid = work / "mid-rgb.img"
        mid.write_bytes(claim(24, 4, False, False, 99, 99) +
                        bytes((x * 5 + y) % 253 for y in range(99) for x in range(3 * 99 + 3)))
        half = (mid.stat().st_size) // 2
        pausing = ["sh", "-c", f'head -c {half} "$1"; sleep 1; tail -c +{half + 1} "$1"', "sh",
                   str(mid)]
        for path, command in [(big, ["cat", str(big)]), (mid, pausing)]:
            want = pixels(subprocess.run([converter, str(path)], capture_output=True).stdout)
            out_file = work / "from-process.pnm"
            run = subprocess.run([qt_read, "--process", str(out_file), *command],
                                 capture_output=True, text=True, timeout=120)
            got = pixels(out_file.read_bytes()) if run.returncode == 0 else None
            result(got == want and "ended early" not in run.stderr,
                   f"Qt {major} reads {path.name} ({path.stat().st_size} bytes) "
                                f"from a QProcess running {command[0]}"
                                f"{' with a pause' if command is pausing else ''}: "
                                f"{(run.stderr.strip().splitlines() or ['the pixels'])[-1]}")

        # Headers that only padding would fill, whose raster the raster's count pads for
        # nothing: counted in the QImage's bytes, refused before the image is allocated where
        # those are over 16 MiB (gray held as RGB), else padded within them (a 1-bit image is
        # held a bit a pixel, as in the file); Qt 6's allocation limit may refuse first.
        for name, data in free_padding_claims():
            path = work / name
            path.write_bytes(data)
            for pipe in (False, True):
                status, out, err, seconds, peak, image = reader.run(path, pipe=pipe,
                                                                    discard=True)
                refused = status == 1 and ("too few to pad the rest" in err or
                                           "allocation limit" in err)
                padded = status == 0 and "truncated " in out
                result((refused or padded) and peak < baseline + 16 + 4,
                       f"Qt {major} {name}{' from a pipe' if pipe else ''}: status {status},"
                       f" {seconds:.2f} s, peak {peak:.1f} MiB (a small image: {baseline:.1f})")

        if major == 6:
            # A header whose raster is all there (a hole reads as zeros): only the limit stops
            # a 1.2 GB image.
            sparse = work / "sparse-20000x20000.img"
            sparse.write_bytes(claim(24, 4, False, True, 20000, 20000))
            os.truncate(sparse, 31 + 20000 * 20000 * 3)
            status, out, err, seconds, peak, _ = reader.run(sparse, "--limit", "256")
            result(status == 1 and peak < baseline + 4 and "allocation limit" in err,
                   f"Qt 6 allocation limit 256 MiB refuses 20000 x 20000 x 24-bit: "
                   f"{seconds:.2f} s, peak {peak:.1f} MiB: {err.strip().splitlines()[-1:]}")
            status, *_ = reader.run(examples / "rgb-be.img", "--limit", "1")
            result(status == 0, "Qt 6 allocation limit 1 MiB reads a small image")
        else:
            print("Qt 5 has no allocation limit")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
