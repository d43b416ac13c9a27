"""Thumbnails as GNOME's file manager gets them: the freshly built Debian package installed
(its triggers register the MIME type and the gdk-pixbuf loader), then GNOME's thumbnail
factory (gnome-desktop, through python3-gi) makes the thumbnails of every example and of a
2550 x 3300 page at its normal (128) and large (256) sizes, running our thumbnailer in its
bwrap sandbox, which sees only /usr. Each must equal ileaf2pnm -s SIZE. The package is
removed afterwards, unless it was installed before the test.

usage: gnome_check.py BUILD_FOLDER EXAMPLES   (as root; skipped otherwise)
"""
import io
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

SKIPPED = 77
failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def in_session(work):
    """Run under strace: asks the factory for each thumbnail and checks it."""
    import gi
    gi.require_version("GnomeDesktop", "3.0")
    from gi.repository import GnomeDesktop, Gio
    from PIL import Image
    sizes = {GnomeDesktop.DesktopThumbnailSize.NORMAL: 128,
             GnomeDesktop.DesktopThumbnailSize.LARGE: 256}
    for flavor, size in sizes.items():
        factory = GnomeDesktop.DesktopThumbnailFactory.new(flavor)
        for path in sorted((work / "files").glob("*.img")):
            uri = Gio.File.new_for_path(str(path)).get_uri()
            try:
                pixbuf = factory.generate_thumbnail(uri, "image/x-interleaf", None)
            except Exception as e:  # GLib.Error
                result(False, f"GNOME thumbnail factory at {size}, {path.name}: {e}")
                continue
            made = Image.frombytes("RGBA" if pixbuf.get_has_alpha() else "RGB",
                                   (pixbuf.get_width(), pixbuf.get_height()),
                                   pixbuf.get_pixels(), "raw",
                                   "RGBA" if pixbuf.get_has_alpha() else "RGB",
                                   pixbuf.get_rowstride())
            ours = Image.open(io.BytesIO(subprocess.run(
                ["/usr/bin/ileaf2pnm", "-s", str(size), str(path)], capture_output=True).stdout))
            same = made.size == ours.size and \
                made.convert("RGB").tobytes() == ours.convert("RGB").tobytes()
            result(same and max(made.size) <= size,
                   f"GNOME thumbnail factory at {size}, {path.name}: {made.size}, "
                   f"ileaf2pnm -s {size}'s pixels")
    sys.exit(1 if failures else 0)


def main():
    if sys.argv[1] == "--in-session":
        in_session(pathlib.Path(sys.argv[2]))
    if os.geteuid() != 0 or not shutil.which("bwrap"):
        print("skipped: needs root, to install the package, and bwrap")
        sys.exit(SKIPPED)
    build, examples = pathlib.Path(sys.argv[1]), sorted(pathlib.Path(sys.argv[2]).glob("*.img"))
    was_installed = [name for name in ("ileaf2pnm", "ileaf-common") if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", name], capture_output=True,
        text=True).stdout.startswith("install ok")]
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        subprocess.run(["cpack", "-B", str(work / "package")], cwd=build, check=True,
                       capture_output=True)
        # The program's package and the MIME type's, which it depends on.
        debs = [next((work / "package").glob(f"{name}_*.deb"))
                for name in ("ileaf-common", "ileaf2pnm")]
        install = subprocess.run(["dpkg", "-i", *map(str, debs)], capture_output=True, text=True)
        result(install.returncode == 0,
               f"dpkg -i {' '.join(d.name for d in debs)}: {install.stderr.strip()}")
        try:
            files = work / "files"
            files.mkdir()
            for path in examples:
                shutil.copy(path, files / path.name)
            header = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + \
                struct.pack(">hhh", 2550, 3300, 1)
            rows = b"".join((bytes([0xFF]) if (y // 40) % 2 else bytes([0x0F])) * 320
                            for y in range(3300))
            (files / "page.img").write_bytes(header + bytes(2) + rows)
            os.chmod(scratch, 0o755)
            trace = work / "trace"
            env = dict(os.environ, HOME=str(work), XDG_CACHE_HOME=str(work / "cache"))
            run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace),
                                  sys.executable, __file__, "--in-session", str(work)],
                                 env=env, capture_output=True, text=True, timeout=600)
            print(run.stdout, end="")
            failures_inside = sum(line.startswith("FAIL") for line in run.stdout.splitlines())
            global failures
            failures += failures_inside
            if run.returncode != 0 and failures_inside == 0:
                result(False, f"the factory's run: {run.stderr.strip()[-500:]}")
            # bwrap started, and in it the program, from /usr, where the sandbox looks.
            calls = [line for line in trace.read_text().splitlines() if line.endswith("= 0")]
            sandboxes = sum('execve("/usr/bin/bwrap"' in line for line in calls)
            programs = sum('execve("/usr/bin/ileaf2pnm", ["ileaf2pnm", "--quiet", "-s"' in line
                           for line in calls)
            result(sandboxes > 0 and programs > 0,
                   f"the thumbnailer ran in bwrap: {sandboxes} sandboxes, {programs} runs of "
                   f"/usr/bin/ileaf2pnm -s")
        finally:
            added = [name for name in ("ileaf2pnm", "ileaf-common") if name not in was_installed]
            if added:
                remove = subprocess.run(["dpkg", "-r", *added], capture_output=True, text=True)
                result(remove.returncode == 0 and ("ileaf2pnm" not in added or
                                                   not os.path.exists("/usr/bin/ileaf2pnm")),
                       f"dpkg -r {' '.join(added)}: removed")
    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
