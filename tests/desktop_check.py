"""Thumbnails as XFCE's file manager gets them: tumbler (Debian's tumblerd), asked over D-Bus
(org.freedesktop.thumbnails.Thumbnailer1) in a D-Bus session of the test's own, makes a
thumbnail of every example and of a 2550 x 3300 page, once through our .thumbnailer (its
desktop-thumbnailer plugin, which hands ileaf2pnm a file it holds open) and once through our
gdk-pixbuf loader (its pixbuf plugin). Each thumbnail must be within 128 px and show the
image: equal, but for the scaling, to ileaf2pnm -s 128.

usage: desktop_check.py CONVERTER LOADER INTEGRATIONS EXAMPLES QUERY_LOADERS SYSTEM_LOADERS_FOLDER
It starts a D-Bus session of its own (dbus-run-session), whose daemon starts tumblerd with the
test's environment, and runs itself in it with --in-session.
"""
import hashlib
import io
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

from desktop_setup import install_loader, install_mime_type

failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def mean_difference(a, b):
    """Mean absolute difference of two RGB images' samples; 255 when the sizes differ."""
    if a.size != b.size:
        return 255
    pa, pb = a.convert("RGB").tobytes(), b.convert("RGB").tobytes()
    return sum(abs(x - y) for x, y in zip(pa, pb)) / len(pa)


def ask_tumbler(uris, flavor="normal"):
    """Queues the files with tumblerd and waits for it to finish; the URIs it reported ready."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    loop = GLib.MainLoop()
    ready, errors = [], []

    def on_signal(connection, sender, path, interface, name, parameters):
        values = parameters.unpack()
        if name == "Ready":
            ready.extend(values[1])
        elif name == "Error":
            errors.append(values)
        elif name == "Finished":
            loop.quit()

    bus.signal_subscribe(None, "org.freedesktop.thumbnails.Thumbnailer1", None,
                         "/org/freedesktop/thumbnails/Thumbnailer1", None, 0, on_signal)
    bus.call_sync("org.freedesktop.thumbnails.Thumbnailer1",
                  "/org/freedesktop/thumbnails/Thumbnailer1",
                  "org.freedesktop.thumbnails.Thumbnailer1", "Queue",
                  GLib.Variant("(asasssu)", (uris, ["image/x-interleaf"] * len(uris), flavor,
                                             "default", 0)),
                  None, 0, 60000, None)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    return ready, errors


def in_session(converter, work, plugin):
    """Inside the D-Bus session: asks tumbler for every file's thumbnail and checks it."""
    from PIL import Image
    images = sorted((work / "files").glob("*.img"))
    uris = [path.as_uri() for path in images]
    ready, errors = ask_tumbler(uris)
    cache = pathlib.Path(os.environ["XDG_CACHE_HOME"])
    for path, uri in zip(images, uris):
        made = cache / "thumbnails" / "normal" / (hashlib.md5(uri.encode()).hexdigest() + ".png")
        if not made.exists():
            problem = next((e[3] for e in errors if uri in e[1]), "no error reported")
            result(False, f"tumbler {plugin}, {path.name}: no thumbnail: {problem}")
            continue
        ours = Image.open(io.BytesIO(subprocess.run(
            [converter, "-s", "128", str(path)], capture_output=True).stdout))
        with Image.open(made) as thumbnail:
            difference = mean_difference(thumbnail, ours)
            fits = max(thumbnail.size) <= 128
            # The desktop thumbnailer keeps ours; the pixbuf one scales the image itself.
            limit = 0 if plugin == "desktop-thumbnailer" else 12
            result(uri in ready and fits and difference <= limit,
                   f"tumbler {plugin}, {path.name}: {thumbnail.size}, mean difference "
                   f"{difference:.2f} from ileaf2pnm -s 128")
    sys.exit(1 if failures else 0)


def main():
    if sys.argv[1] == "--in-session":
        in_session(sys.argv[2], pathlib.Path(sys.argv[3]), sys.argv[4])
    converter, loader = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    integrations = pathlib.Path(sys.argv[3])
    examples = sorted(pathlib.Path(sys.argv[4]).glob("*.img"))
    query, system_loaders = sys.argv[5], pathlib.Path(sys.argv[6])
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        # A desktop of the test's own: the MIME type and the thumbnailer installed under
        # XDG_DATA_DIRS, the program on the PATH, the thumbnails in its own cache.
        share = install_mime_type(work, integrations)
        (share / "thumbnailers").mkdir()
        shutil.copy(integrations / "ileaf2pnm.thumbnailer", share / "thumbnailers")
        bin_folder = work / "bin"
        bin_folder.mkdir()
        (bin_folder / "ileaf2pnm").symlink_to(converter)
        cache = work / "cache"
        config = work / "config"
        os.environ.update(XDG_DATA_DIRS=f"{share}:/usr/share", XDG_CACHE_HOME=str(cache),
                          XDG_CONFIG_HOME=str(config), HOME=str(work),
                          PATH=f"{bin_folder}:{os.environ['PATH']}")
        loaders = install_loader(work, loader, query, system_loaders)

        files = work / "files"
        files.mkdir()
        for path in examples:
            shutil.copy(path, files / path.name)
        page = files / "page.img"
        header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", 2550, 3300, 1)
        rows = b"".join((bytes([0xFF]) if (y // 40) % 2 else bytes([0x0F])) * 320
                        for y in range(3300))
        page.write_bytes(header + bytes(2) + rows)

        # Which plugin: tumbler.rc turns the other one off.
        for plugin, other in [("desktop-thumbnailer", "PixbufThumbnailer"),
                              ("pixbuf-thumbnailer", "DesktopThumbnailer")]:
            (config / "tumbler").mkdir(parents=True, exist_ok=True)
            (config / "tumbler" / "tumbler.rc").write_text(f"[{other}]\nDisabled=true\n")
            env = dict(os.environ)
            if plugin == "pixbuf-thumbnailer":
                env["GDK_PIXBUF_MODULE_FILE"] = str(loaders)
            shutil.rmtree(cache, ignore_errors=True)
            run = subprocess.run(["dbus-run-session", "--", sys.executable, __file__,
                                  "--in-session", converter, str(work), plugin],
                                 env=env, capture_output=True, text=True, timeout=300)
            lines = [line for line in run.stdout.splitlines() if line[:3] in ("ok ", "FAI")]
            print("\n".join(lines))
            global failures
            failures += sum(line.startswith("FAIL") for line in lines)
            if run.returncode != 0 and not any(line.startswith("FAIL") for line in lines):
                result(False, f"tumbler {plugin}: {run.stderr.strip()[-500:]}")

    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
