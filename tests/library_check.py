"""libileaf as a program outside this project uses it: installed into a prefix, a C host built
with pkg-config ileaf and another with CMake's find_package(ileaf) decode every example and
table image, truncated and foreign files too, from a buffer and through short reads, to the
program's pixels, statuses and messages, on eight threads at once. The library exports only
ileaf_ names, carries its SONAME, and its ABI is the one kept in the tree (abidiff).

usage: library_check.py BUILD_FOLDER CONVERTER HOST_SOURCE ABI_BASELINE FILE_OR_FOLDER...
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

failures = 0


def result(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    failures += 0 if ok else 1


def pnm_values(data):
    """Width, height and the sample values of a PBM (as 0/255 gray), PGM or PPM."""
    fields, at = [], 2
    magic = data[:2]
    while len(fields) < (2 if magic == b"P4" else 3):
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    at += 1
    width, height = fields[0], fields[1]
    if magic != b"P4":
        return width, height, data[at:]
    row = (width + 7) // 8
    values = bytearray()
    for y in range(height):
        for x in range(width):
            values.append(0 if data[at + y * row + x // 8] >> (7 - x % 8) & 1 else 255)
    return width, height, bytes(values)


def main():
    build, converter, host, baseline = map(pathlib.Path, sys.argv[1:5])
    files = []
    for name in map(pathlib.Path, sys.argv[5:]):
        files += sorted(name.glob("*.img")) if name.is_dir() else [name]
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        prefix = work / "prefix"
        for component in ("library", "development"):
            subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix),
                            "--component", component], check=True, capture_output=True)
        library = next(prefix.glob("lib*/**/libileaf.so.1"))
        pc_folder = next(prefix.glob("lib*/**/pkgconfig"))

        # Truncated and foreign files beside the examples.
        cut = work / "cut-at-70-percent.img"
        whole = max(files, key=lambda f: f.stat().st_size).read_bytes()
        cut.write_bytes(whole[:len(whole) * 7 // 10])
        foreign = work / "not-an-image.img"
        foreign.write_bytes(b"GIF89a" + bytes(40))
        files += [cut, foreign]

        env = dict(os.environ, PKG_CONFIG_PATH=str(pc_folder))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "ileaf"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        built = work / "host-pkg-config"
        compiled = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", str(host),
                                   "-o", str(built), *flags, "-pthread",
                                   f"-Wl,-rpath,{library.parent}"], capture_output=True, text=True)
        result(compiled.returncode == 0, f"cc {' '.join(flags)} host.c {compiled.stderr.strip()}")

        # Linked statically, as pkg-config --static says: the archive's Libs.private bring the
        # C++ runtime, and the program needs no libileaf at run time.
        static_flags = subprocess.run(["pkg-config", "--static", "--cflags", "--libs", "ileaf"],
                                      env=env, capture_output=True, text=True,
                                      check=True).stdout.split()
        static = work / "host-static"
        compiled = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-static",
                                   str(host), "-o", str(static), *static_flags, "-pthread"],
                                  capture_output=True, text=True)
        linked = subprocess.run(["readelf", "-d", str(static)], capture_output=True,
                                text=True).stdout if compiled.returncode == 0 else "not built"
        result(compiled.returncode == 0 and "NEEDED" not in linked,
               f"cc -static host.c {' '.join(static_flags)}: no library needed at run time "
               f"{compiled.stderr.strip()[-300:]}")
        archive = next(prefix.glob("lib*/**/libileaf.a"))
        symbols = subprocess.run(["nm", "--defined-only", str(archive)], capture_output=True,
                                 text=True).stdout.splitlines()
        own = [line.split()[-1] for line in symbols if len(line.split()) == 3 and
               line.split()[1] in "TDBR" and not line.split()[-1].startswith("ileaf_")]
        result(not own, f"libileaf.a defines no global name but the ileaf_ ones: {own[:5]}")

        # The .pc reached through a symbolic link (as a distribution's /usr/share/pkgconfig
        # may hold it) still points at the header.
        links = work / "linked-pc"
        links.mkdir()
        (links / "ileaf.pc").symlink_to(pc_folder / "ileaf.pc")
        linked_flags = subprocess.run(["pkg-config", "--cflags", "ileaf"],
                                      env=dict(os.environ, PKG_CONFIG_PATH=str(links)),
                                      capture_output=True, text=True).stdout.split()
        includes = [pathlib.Path(f[2:]) for f in linked_flags if f.startswith("-I")]
        result(any((folder / "ileaf.h").is_file() for folder in includes),
               f"the .pc through a symbolic link: {' '.join(linked_flags)}")
        # Installed for /usr (staged, as a package is built): the system's folders, which
        # pkg-config leaves out, spelled as it knows them.
        stage = work / "stage"
        subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr", "--component",
                        "development"], env=dict(os.environ, DESTDIR=str(stage)), check=True,
                       capture_output=True)
        staged_pc = next(stage.glob("usr/lib*/**/pkgconfig"))
        usr_flags = subprocess.run(["pkg-config", "--cflags", "--libs", "ileaf"],
                                   env=dict(os.environ, PKG_CONFIG_PATH=str(staged_pc)),
                                   capture_output=True, text=True).stdout.split()
        result(usr_flags == ["-lileaf"], f"the .pc of a /usr install: {' '.join(usr_flags)}")

        consumer = work / "consumer"
        consumer.mkdir()
        (consumer / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(host C)\n"
            "find_package(ileaf 1 CONFIG REQUIRED)\nfind_package(Threads REQUIRED)\n"
            f"add_executable(host {host})\n"
            "target_link_libraries(host PRIVATE ileaf::ileaf Threads::Threads)\n")
        configured = subprocess.run(["cmake", "-S", str(consumer), "-B", str(consumer / "build"),
                                     f"-DCMAKE_PREFIX_PATH={prefix}"], capture_output=True, text=True)
        made = configured.returncode == 0 and subprocess.run(
            ["cmake", "--build", str(consumer / "build")], capture_output=True).returncode == 0
        result(made, "find_package(ileaf) and target ileaf::ileaf build the host "
                     + (configured.stderr.strip()[-300:] if not made else ""))

        for program in (built, consumer / "build" / "host", static):
            out = work / ("out-" + program.name)
            out.mkdir()
            run = subprocess.run([str(program), str(out), *map(str, files)],
                                 capture_output=True, text=True)
            print(run.stdout, end="")
            result(run.returncode == 0, f"{program.name}: buffer and short reads agree, "
                                        f"eight threads agree {run.stderr.strip()[:300]}")
            lines = {line.split(" ")[0]: line for line in run.stdout.splitlines()[1:]}
            for path in files:
                converted = subprocess.run([str(converter), str(path)], capture_output=True)
                fields = lines.get(path.name, "").split(" ", 5)
                if len(fields) < 5:
                    result(False, f"{path.name}: no line from the host")
                    continue
                status, message = int(fields[4]), fields[5] if len(fields) > 5 else ""
                if path == foreign:
                    result(status == -2 and message == "not an Interleaf raster image",
                           f"{path.name}: refused, status {status}: {message}")
                    continue
                err = converted.stderr.decode().strip().replace(f"'{path}'", "'image'")
                want_status = 0 if converted.returncode == 0 else 1
                # The same words, but for what became of the missing bytes: the program
                # converted them, a host decides for itself.
                want_message = err.removeprefix("ileaf2pnm: ").replace(
                    "the missing bytes were converted as 255",
                    "the rows past the end are padded with 255 bytes") if want_status else ""
                width, height, values = pnm_values(converted.stdout)
                have = (out / (path.name + ".pnm")).read_bytes()
                _, _, have_values = pnm_values(have)
                result(status == want_status and message == want_message and
                       have_values == values,
                       f"{path.name}: {width} x {height}, status {status}, the program's pixels"
                       + (f" and message ({message})" if message else ""))

        exported = subprocess.run(["nm", "-D", "--defined-only", str(library)],
                                  capture_output=True, text=True).stdout.split("\n")
        names = [line.split()[-1] for line in exported if len(line.split()) == 3]
        strange = [n for n in names if not n.startswith("ileaf_") and n != "ILEAF_1"]
        result(names and not strange, f"exports {len(names)} names, all ileaf_: {strange}")
        dynamic = subprocess.run(["readelf", "-d", str(library)], capture_output=True,
                                 text=True).stdout
        result(re.search(r"SONAME.*\[libileaf\.so\.1\]", dynamic) is not None, "SONAME libileaf.so.1")

        # The contract's ABI against the one kept in the tree: any change fails until the
        # baseline is made again on purpose (abidw --no-corpus-path --no-comp-dir-path).
        if subprocess.run(["sh", "-c", "command -v abidiff"], capture_output=True).returncode:
            result(False, "abidiff is not installed (abigail-tools)")
        else:
            diff = subprocess.run(["abidiff", "--no-added-syms", "--suppressions",
                                   str(baseline.with_suffix(".abignore")), str(baseline),
                                   str(library)],
                                  capture_output=True, text=True)
            result(diff.returncode == 0, "abidiff against the baseline: no change "
                                         + diff.stdout.strip()[:2000])
    print(f"{failures} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
