"""KDE's programs on screen with the Qt 5 plugin installed as the README installs it (its
package and the MIME type's, by the README's own apt-get line), each program under Xvfb in a
D-Bus session of its own, as root and with a home folder of the test's own:
- on the system's MIME database, an Interleaf image is image/x-interleaf by its content and a
  disk image named .img stays a disk image (GIO and Qt alike);
- Gwenview opens a 320 x 200 Interleaf image through the plugin: its exact pixels (those of
  ileaf2pnm's PNM) are found in a screenshot at 100% (gwenview.png); and a copy cut short at
  60%: the program's padded image, white below the cut, is on the screen
  (gwenview-truncated.png), where Gwenview once said only "Loading failed";
- Dolphin shows a folder with the image and the examples in its icon view with previews:
  KDE's thumbnailer (kio-extras) reads every one through the plugin, the one cut short too
  (their thumbnails in the cache have the pixels of ileaf2pnm's PNM, or of its -s thumbnail
  for the 320 x 200 ones, padded where cut, within a little), and Dolphin draws the image's,
  found in the screenshot (dolphin.png).
The packages are purged again at the end unless they were installed before.

usage: kde_screen_check.py CONVERTER BUILD README EXAMPLES QT5_READ SCREENSHOTS
Exits with 77 (skipped) without root, Gwenview, Dolphin, Xvfb or xwd.
"""
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from screen_check import figure, near, screen_session

SKIPPED = 77
PACKAGES = ["qt5-image-formats-plugin-ileaf", "ileaf-common"]
failures = 0


def result(ok, text):
    global failures
    failures += not ok
    print(("ok   " if ok else "FAIL ") + text)


def installed(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                         text=True)
    return run.stdout.startswith("install ok")


def readme_line(readme, package):
    """The README's apt-get line for a package, as written (root needs no sudo)."""
    pattern = re.compile(r"^ *(sudo apt-get install --no-install-recommends \./" +
                         re.escape(package) + r"_\*_amd64\.deb[^#]*?) *(#.*)?$")
    for line in readme.read_text().splitlines():
        match = pattern.match(line)
        if match:
            command = match.group(1)
            return command if shutil.which("sudo") else command.removeprefix("sudo ")
    return None


def thumbnail(home, path):
    """KDE's cached thumbnail of path (normal or large), as RGB, or None."""
    digest = hashlib.md5(path.as_uri().encode()).hexdigest() + ".png"
    from PIL import Image
    for size in ("normal", "large", "x-large"):
        cached = home / ".cache" / "thumbnails" / size / digest
        if cached.exists():
            return Image.open(cached).convert("RGB")
    return None


def mean_difference(a, b):
    pixels_a, pixels_b = a.tobytes(), b.tobytes()
    return sum(abs(x - y) for x, y in zip(pixels_a, pixels_b)) / max(1, len(pixels_a))


def main():
    converter = os.path.abspath(sys.argv[1])
    build, readme, examples = map(pathlib.Path, sys.argv[2:5])
    qt5_read, kept = sys.argv[5], pathlib.Path(sys.argv[6])
    missing = [p for p in ("gwenview", "dolphin", "Xvfb", "xwd", "dbus-run-session", "gio")
               if not shutil.which(p)]
    if os.geteuid() != 0 or missing:
        print(f"skipped: needs root and {', '.join(missing) or 'root'}")
        return SKIPPED
    from PIL import Image
    kept.mkdir(parents=True, exist_ok=True)
    were_installed = [p for p in PACKAGES if installed(p)]
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        os.chmod(scratch, 0o755)
        packages = work / "packages"
        subprocess.run(["cpack", "-B", str(packages)], cwd=build, check=True,
                       capture_output=True)
        command = readme_line(readme, PACKAGES[0])
        result(command is not None, f"the README's line for {PACKAGES[0]}: {command}")
        if command is None:
            return 1
        run = subprocess.run(["sh", "-c", command], cwd=packages, input="y\n" * 4,
                             capture_output=True, text=True,
                             env=dict(os.environ, DEBIAN_FRONTEND="readline"))
        result(run.returncode == 0 and all(installed(p) for p in PACKAGES),
               f"'{command}' in the packages' folder: status {run.returncode} "
               f"{run.stderr.strip()[-300:]}")
        try:
            check_screens(converter, work, examples, qt5_read, kept, Image)
        finally:
            remove = [p for p in PACKAGES if p not in were_installed]
            if remove:
                run = subprocess.run(["apt-get", "purge", "-y", "-q", *remove],
                                     capture_output=True, text=True)
                result(run.returncode == 0 and not any(installed(p) for p in remove),
                       f"apt-get purge {' '.join(remove)}: removed")
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


def check_screens(converter, work, examples, qt5_read, kept, Image):
    files = work / "files"
    files.mkdir()
    image = files / "figure.img"
    width, height = figure(image)
    cut = files / "figure-cut.img"
    whole = image.read_bytes()
    cut.write_bytes(whole[:len(whole) * 6 // 10])
    shown = [image, cut]
    for example in sorted(examples.glob("*.img")):
        shutil.copy(example, files / example.name)
        shown.append(files / example.name)
    disk = work / "disk.img"
    disk.write_bytes(bytes(512) + bytes(range(256)) * 64)
    for path, want in ((image, "image/x-interleaf"), (disk, "application/x-raw-disk-image")):
        gio = subprocess.run(["gio", "info", "-a", "standard::content-type", str(path)],
                             capture_output=True, text=True).stdout
        result(f"standard::content-type: {want}" in gio, f"GIO: {path.name} is {want}")
    run = subprocess.run([qt5_read, str(image), str(work / "out.pnm")], capture_output=True,
                         text=True)
    result(run.returncode == 0 and "format ileaf size 320x200" in run.stdout,
           f"Qt 5 finds the installed plugin: {run.stdout.strip().splitlines()[:1]}")

    def pixels(*options):
        # An image cut short: the program's whole padded image, with status 1.
        run = subprocess.run([converter, *options], capture_output=True)
        if run.returncode not in (0, 1) or not run.stdout:
            raise RuntimeError(f"{options}: {run.stderr.decode(errors='replace')}")
        return Image.open(io.BytesIO(run.stdout)).convert("RGB")

    want = pixels(str(image))
    home = work / "home"
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_CACHE_HOME=str(home / ".cache"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_RUNTIME_DIR=str(work / "runtime"), QT_QPA_PLATFORM="xcb")
    (work / "runtime").mkdir(mode=0o700)

    # Gwenview: the image at 100% (it enlarges no image smaller than its window).
    session = screen_session(["gwenview", str(image)], env)
    place, screen = session.watch(lambda screen: near(screen, want, width, height, 0))
    if screen:
        screen.save(kept / "gwenview.png")
    errors = session.end()
    result(place is not None, f"Gwenview shows figure.img ({width}x{height}, 8-bit gray) with the"
                              f" PNM's pixels at {place}; screenshot: {kept / 'gwenview.png'}")
    if place is None:
        print(errors[-2000:])

    # Gwenview with the copy cut short: the padded image, as the program gives it.
    want_cut = pixels(str(cut))
    session = screen_session(["gwenview", str(cut)], env)
    place, screen = session.watch(lambda screen: near(screen, want_cut, width, height, 0))
    if screen:
        screen.save(kept / "gwenview-truncated.png")
    errors = session.end()
    result(place is not None and "Loading failed" not in errors,
           f"Gwenview shows figure-cut.img (60% of it there) padded as the program pads it, "
           f"white below the cut, at {place}; screenshot: {kept / 'gwenview-truncated.png'}")
    if place is None:
        print(errors[-2000:])

    # Dolphin: icons of 64 pixels with previews, which it asks kio-extras' thumbnailer for; at
    # that size its window shows the whole folder.
    views = home / ".local/share/dolphin/view_properties/global"
    views.mkdir(parents=True, exist_ok=True)
    (views / ".directory").write_text("[Dolphin]\nPreviewsShown=true\nVersion=4\nViewMode=0\n")
    (home / ".config").mkdir(parents=True, exist_ok=True)
    (home / ".config" / "dolphinrc").write_text("[IconsMode]\nIconSize=64\nPreviewSize=64\n")
    session = screen_session(["dolphin", str(files)], env)
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and session.program.poll() is None and \
            any(thumbnail(home, path) is None for path in shown):
        time.sleep(0.5)
    cached = {path.name: thumbnail(home, path) for path in shown}

    def drawn(screen):
        # Dolphin 22.12 draws a preview of 64 pixels about 92 wide, scaled from the
        # thumbnail; a few sizes around that are tried.
        big = cached.get("figure.img")
        if big is None:
            return None
        for side in range(86, 101):
            size = (side, round(side * big.height / big.width))
            place = near(screen, big.resize(size, Image.BILINEAR), *size, 20)
            if place:
                return place, size
        return None

    found, screen = session.watch(drawn, seconds=30)
    if screen:
        screen.save(kept / "dolphin.png")
    errors = session.end()
    for path in shown:
        have = cached[path.name]
        # The image has more pixels than a thumbnail: the plugin gives it at the size asked for,
        # averaged as ileaf2pnm -s averages.
        expected = pixels("-s", str(max(have.size)), str(path)) \
            if have and path in (image, cut) else pixels(str(path))
        close = have is not None and have.size == expected.size and \
            mean_difference(have, expected) < 2
        result(close, f"Dolphin's thumbnail of {path.name}: "
                      f"{have.size if have else 'none'}"
                      f"{f', mean difference {mean_difference(have, expected):.2f}' if close else ''}")
    result(found is not None, f"Dolphin draws the thumbnail of figure.img at {found}; "
                              f"screenshot: {kept / 'dolphin.png'}")
    if found is None or any(v is None for v in cached.values()):
        print(errors[-2000:])


if __name__ == "__main__":
    sys.exit(main())
