"""Eye of GNOME opens an Interleaf image through the gdk-pixbuf loader, as a user opens one
from a file manager: under Xvfb, in a D-Bus session of its own, with the loader and the MIME
type installed as the package installs them. The window must show the image's exact pixels
(those of ileaf2pnm's PNM) at 100%, found in a screenshot of the screen, which is kept.

usage: viewer_check.py CONVERTER LOADER INTEGRATIONS QUERY_LOADERS SYSTEM_LOADERS_FOLDER
       SCREENSHOT
Exits with 77 (skipped) when eog, Xvfb or xwd is missing.
"""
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


def find(screen, want, width, height):
    """Where the image (RGB bytes, width x height) is on the screen, or None."""
    data, stride = screen.tobytes(), screen.width * 3
    first = want[:width * 3]
    for y in range(screen.height - height + 1):
        at = data.find(first, y * stride, (y + 1) * stride)
        while at >= 0:
            if (at - y * stride) % 3 == 0 and all(
                    data[at + r * stride:at + r * stride + width * 3] ==
                    want[r * width * 3:(r + 1) * width * 3] for r in range(height)):
                return (at - y * stride) // 3, y
            at = data.find(first, at + 1, (y + 1) * stride)
    return None


def main():
    converter, loader = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    integrations, query = pathlib.Path(sys.argv[3]), sys.argv[4]
    system_loaders, kept = pathlib.Path(sys.argv[5]), pathlib.Path(sys.argv[6])
    missing = [p for p in ("eog", "Xvfb", "xwd", "dbus-run-session") if not shutil.which(p)]
    if missing:
        print(f"skipped: no {', '.join(missing)}")
        return 77
    from PIL import Image
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        share = install_mime_type(work, integrations)
        cache = install_loader(work, loader, query, system_loaders)
        image = work / "figure.img"
        width, height = figure(image)
        pnm = subprocess.run([converter, str(image)], capture_output=True, check=True).stdout
        want = Image.open(io.BytesIO(pnm)).convert("RGB").tobytes()

        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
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
        display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=display, GDK_PIXBUF_MODULE_FILE=str(cache),
                   XDG_DATA_DIRS=f"{share}:/usr/share", HOME=str(work),
                   XDG_CONFIG_HOME=str(work / "config"), XDG_CACHE_HOME=str(work / "cache"),
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        viewer = subprocess.Popen(["dbus-run-session", "--", "eog", "--new-instance", str(image)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            place, screen = None, None
            deadline = time.monotonic() + 60
            while place is None and time.monotonic() < deadline and viewer.poll() is None:
                time.sleep(0.5)
                screen = screenshot(display) or screen
                place = find(screen, want, width, height) if screen else None
            if screen is not None:
                kept.parent.mkdir(parents=True, exist_ok=True)
                screen.save(kept)
            ok = place is not None
            failures += not ok
            print(("ok   " if ok else "FAIL ") +
                  f"Eye of GNOME shows figure.img ({width}x{height}, 8-bit gray) with the PNM's"
                  f" pixels at {place}; screenshot: {kept}")
        finally:
            if viewer.poll() is None:
                os.killpg(viewer.pid, signal.SIGTERM)
            try:
                _, errors = viewer.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(viewer.pid, signal.SIGKILL)
                _, errors = viewer.communicate()
            xvfb.terminate()
            xvfb.wait()
        if failures:
            print(errors.decode(errors="replace")[-2000:])
    print(f"{1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
