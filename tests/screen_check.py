"""Interleaf images on screen, as users meet them, each program under Xvfb in a D-Bus session
of its own, with the MIME type, the loader and the thumbnailer installed as the package
installs them and ileaf2pnm on the PATH; screenshots are kept in SCREENSHOTS:
- Eye of GNOME opens an image through the gdk-pixbuf loader: the window shows the image's
  exact pixels (those of ileaf2pnm's PNM) at 100% (eye-of-gnome.png);
- Thunar shows a folder with the image and the examples: it asks tumbler for their
  thumbnails, tumbler makes them with our integrations (the image's has the pixels of
  ileaf2pnm -s, within a little), and Thunar draws the image's, found in the screenshot at
  half its size within a small tolerance (thunar.png).

usage: screen_check.py CONVERTER LOADER INTEGRATIONS QUERY_LOADERS SYSTEM_LOADERS_FOLDER
       SCREENSHOTS
Exits with 77 (skipped) when none of eog and thunar, or Xvfb or xwd, is there.
"""
import hashlib
import io
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from desktop_setup import install_loader, install_mime_type

MAGICK = "/usr/bin/convert"  # ImageMagick's own, whatever PATH finds first


def figure(path):
    """An 8-bit gray Interleaf image of 320 x 200: four bands with diagonal stripes, every
    row different, so that only the image itself matches it on the screen."""
    width, height = 320, 200
    header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", width, height, 8)
    rows = b"".join(bytes((x // 80 * 60 + 30 + (20 if (x + y) % 40 < 20 else 0)) & 255
                          for x in range(width)) for y in range(height))
    path.write_bytes(header + bytes(2) + rows)
    return width, height


def screenshot(display):
    """The screen as a Pillow image, or None while the server doesn't answer."""
    from PIL import Image
    run = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True)
    if run.returncode != 0:
        print(f"xwd: {run.stderr.decode(errors='replace').strip()}")
        return None
    xwd = run.stdout
    ppm = subprocess.run([MAGICK, "xwd:-", "ppm:-"], input=xwd, capture_output=True,
                         check=True).stdout
    return Image.open(io.BytesIO(ppm)).convert("RGB")


def near(screen, want, width, height, tolerance):
    """Where the image (Pillow RGB, width x height) is on the screen with every channel of
    every pixel within tolerance (0: exactly), or None. Sixteen pixels first, then the
    whole."""
    data, stride = screen.tobytes(), screen.width * 3
    pixels = want.tobytes()
    probes = [(x * (width - 1) // 3, y * (height - 1) // 3) for x in range(4) for y in range(4)]

    def close(sx, sy, x, y):
        at, wat = (sy + y) * stride + (sx + x) * 3, (y * width + x) * 3
        return all(abs(data[at + c] - pixels[wat + c]) <= tolerance for c in range(3))

    for sy in range(screen.height - height + 1):
        for sx in range(screen.width - width + 1):
            if all(close(sx, sy, x, y) for x, y in probes) and \
                    all(close(sx, sy, x, y) for y in range(height) for x in range(width)):
                return sx, sy
    return None


class screen_session:
    """Xvfb on a free display, and a program in a D-Bus session of its own on it."""

    def __init__(self, command, env):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):  # written once the server is ready
            piece = os.read(read_end, 16)
            if not piece:
                break
            number += piece
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.program = subprocess.Popen(["dbus-run-session", "--", *command],
                                        env=dict(env, DISPLAY=self.display),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)

    def watch(self, found, seconds=60):
        """Screenshots until found(screen) gives a place or time is up: (place, last screen)."""
        place, screen = None, None
        deadline = time.monotonic() + seconds
        while place is None and time.monotonic() < deadline and self.program.poll() is None:
            time.sleep(0.5)
            screen = screenshot(self.display) or screen
            place = found(screen) if screen else None
        return place, screen

    def end(self):
        """Stops the program's session and the server; the program's standard error."""
        if self.program.poll() is None:
            os.killpg(self.program.pid, signal.SIGTERM)
        try:
            _, errors = self.program.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.program.pid, signal.SIGKILL)
            _, errors = self.program.communicate()
        self.xvfb.terminate()
        self.xvfb.wait()
        return errors.decode(errors="replace")


def main():
    converter, loader = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    integrations, query = pathlib.Path(sys.argv[3]), sys.argv[4]
    system_loaders, kept = pathlib.Path(sys.argv[5]), pathlib.Path(sys.argv[6])
    programs = [p for p in ("eog", "thunar") if shutil.which(p)]
    missing = [p for p in ("Xvfb", "xwd", "dbus-run-session") if not shutil.which(p)]
    if missing or not programs:
        print(f"skipped: no {', '.join(missing or ['eog', 'thunar'])}")
        return 77
    from PIL import Image
    kept.mkdir(parents=True, exist_ok=True)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        share = install_mime_type(work, integrations)
        (share / "thumbnailers").mkdir()
        shutil.copy(integrations / "ileaf2pnm.thumbnailer", share / "thumbnailers")
        cache = install_loader(work, loader, query, system_loaders)
        bin_folder = work / "bin"
        bin_folder.mkdir()
        (bin_folder / "ileaf2pnm").symlink_to(converter)
        files = work / "files"
        files.mkdir()
        image = files / "figure.img"
        width, height = figure(image)
        examples = sorted((integrations.parent / "examples").glob("*.img"))
        for example in examples:
            shutil.copy(example, files / example.name)
        pnm = subprocess.run([converter, str(image)], capture_output=True, check=True).stdout
        want = Image.open(io.BytesIO(pnm)).convert("RGB")
        env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(cache),
                   XDG_DATA_DIRS=f"{share}:/usr/share", HOME=str(work),
                   XDG_CONFIG_HOME=str(work / "config"), XDG_CACHE_HOME=str(work / "cache"),
                   PATH=f"{bin_folder}:{os.environ['PATH']}", NO_AT_BRIDGE="1")

        def report(ok, text, session):
            nonlocal failures
            failures += not ok
            print(("ok   " if ok else "FAIL ") + text)
            errors = session.end()
            if not ok:
                print(errors[-2000:])

        if "eog" in programs:
            session = screen_session(["eog", "--new-instance", str(image)],
                                     dict(env, GSETTINGS_BACKEND="memory"))
            place, screen = session.watch(
                lambda screen: near(screen, want, width, height, 0))
            if screen:
                screen.save(kept / "eye-of-gnome.png")
            report(place is not None,
                   f"Eye of GNOME shows figure.img ({width}x{height}, 8-bit gray) with the PNM's"
                   f" pixels at {place}; screenshot: {kept / 'eye-of-gnome.png'}", session)

        if "thunar" in programs:
            # Icons of 128 pixels (Thunar's 200%), for which it asks for large thumbnails
            # (256) and draws them at half their size; a window that shows every file, as
            # only those shown are asked for.
            channel = work / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml"
            channel.mkdir(parents=True)
            (channel / "thunar.xml").write_text(
                '<?xml version="1.0" encoding="UTF-8"?>\n<channel name="thunar" version="1.0">\n'
                '  <property name="last-icon-view-zoom-level" type="string"'
                ' value="THUNAR_ZOOM_LEVEL_200_PERCENT"/>\n'
                '  <property name="last-window-width" type="int" value="1000"/>\n'
                '  <property name="last-window-height" type="int" value="740"/>\n</channel>\n')
            uri = image.as_uri()
            ours = subprocess.run([converter, "-s", "256", str(image)], capture_output=True,
                                  check=True).stdout
            ours_image = Image.open(io.BytesIO(ours)).convert("RGB")
            drawn = ours_image.reduce(2)
            cache_home = work / "cache"

            def thumbnail_of(path):
                return cache_home / "thumbnails" / "large" / (
                    hashlib.md5(path.as_uri().encode()).hexdigest() + ".png")

            def thumbnail_drawn(screen):
                if not all(thumbnail_of(files / p.name).exists() for p in [image, *examples]):
                    return None
                return near(screen, drawn, drawn.width, drawn.height, 12)

            # A busy machine can lose Thunar's first request at tumbler's start (a file left
            # with a generic icon, seen once in CI): then once more, from an empty cache.
            for attempt in range(2):
                session = screen_session(["thunar", str(files)],
                                         dict(env, XDG_CACHE_HOME=str(cache_home)))
                place, screen = session.watch(thumbnail_drawn)
                missing = [p.name for p in [image, *examples]
                           if not thumbnail_of(files / p.name).exists()]
                if place is not None or not missing or attempt == 1:
                    break
                print(f"note: no thumbnail of {', '.join(missing)} after 60 s; once more")
                session.end()
                cache_home = work / f"cache-{attempt + 1}"
            thumbnail_file = thumbnail_of(image)
            if screen:
                screen.save(kept / "thunar.png")
            # tumbler makes it with the thumbnailer or with the loader (its pixbuf plugin,
            # which scales on its own): either way the image's pixels, within a little.
            difference = None
            if thumbnail_file.exists():
                made = Image.open(thumbnail_file)
                if made.info.get("Thumb::URI") == uri and made.size == ours_image.size:
                    a, b = made.convert("RGB").tobytes(), ours_image.tobytes()
                    difference = sum(abs(x - y) for x, y in zip(a, b)) / len(a)
            with_thumbnails = sum(thumbnail_of(files / p.name).exists() for p in examples)
            report(difference is not None and difference <= 4 and place is not None and
                   with_thumbnails == len(examples),
                   f"Thunar shows figure.img's thumbnail: tumbler's {thumbnail_file.name}"
                   f" ({ours_image.width}x{ours_image.height}) differs from ileaf2pnm -s 256 by"
                   f" {difference} on average, drawn at {place}; the {len(examples)} examples"
                   f" beside it: {with_thumbnails} thumbnails; screenshot: {kept / 'thunar.png'}",
                   session)
    print(f"{len(programs) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
