"""Rows moved by the kernel give the bytes of the usual path, wherever the output goes.

An 8-bit gray image of even width has rows that are its PGM rows: they are spliced from the
file into a pipe, or copied by copy_file_range into a regular file; the other layouts' rows
are read straight into the output's raw packing, into a pipe made larger. Every layout is
converted here twice, with the fast paths and with ILEAF2PNM_USUAL_PATH=1 (which forces
the usual path), into a pipe, a FIFO, a file opened for appending, /dev/null, a regular
file (also after other bytes), -o FILE and a folder, from a file, a FIFO and standard
input, whole and cut short: the bytes and statuses must agree. A trace shows where the
kernel moved the rows, and the input is never changed, not even in the page cache.

Usage: fast_paths_check.py ILEAF2PNM
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from interleaf_files import claim  # noqa: E402

PROGRAM = sys.argv[1]
failures = 0


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures += 1


def even(n):
    return n + n % 2


def image(depth, colormap, width, height, big_endian, seed):
    """An image of random rows, with the raster its header asks for."""
    version = 4 if colormap or depth == 24 else 3
    head = claim(depth, version, colormap, big_endian, width, height)
    if colormap:
        head += bytes(random.Random(seed + 1).randrange(256) for _ in range(3 * 256))
    row = {1: even((width + 7) // 8), 8: even(width), 24: 3 * even(width)}[depth]
    return head + random.Random(seed).randbytes(row * height)


def run(args, usual, **kwargs):
    env = dict(os.environ)
    env.pop("ILEAF2PNM_USUAL_PATH", None)
    if usual:
        env["ILEAF2PNM_USUAL_PATH"] = "1"
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([PROGRAM] + args, env=env, **kwargs)


def traced(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, shell_output=None):
    """The system calls that moved bytes inside the kernel, in a run with the fast paths."""
    if not shutil.which("strace"):
        return None
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")  # LeakSanitizer can't run traced
    env.pop("ILEAF2PNM_USUAL_PATH", None)
    with tempfile.NamedTemporaryFile() as log:
        command = ["strace", "-f", "-qq", "-o", log.name, "-e", "trace=splice,copy_file_range",
                   PROGRAM] + args
        if shell_output is not None:
            subprocess.run(["sh", "-c", '"$@" ' + shell_output, "sh"] + command, stdin=stdin,
                           stderr=subprocess.DEVNULL, env=env)
        else:
            subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                           env=env)
        text = Path(log.name).read_text()
    return {"splice": "splice(" in text, "copy_file_range": "copy_file_range(" in text}


# Each way of giving the output: a function of (input, usual) returning (status, bytes,
# standard error).
def into_pipe(work, args, usual):
    r = run(args, usual, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout, r.stderr


def new_fifo(path, other_end):
    """A FIFO at PATH, made anew, whose other end OTHER_END(path) serves on a thread."""
    if path.exists():
        path.unlink()
    os.mkfifo(path)
    thread = threading.Thread(target=other_end, args=(path,))
    thread.start()
    return thread


def into_fifo(work, args, usual):
    got = {}

    def read(fifo):
        with open(fifo, "rb") as f:
            got["bytes"] = f.read()
    reader = new_fifo(work / "out.fifo", read)
    with open(work / "out.fifo", "wb") as out:
        r = run(args, usual, stdout=out, stdin=subprocess.DEVNULL)
    reader.join()
    return r.returncode, got["bytes"], r.stderr


def appended(work, args, usual):
    out = work / "appended"
    out.write_bytes(b"earlier bytes\n")
    with open(out, "ab") as f:
        r = run(args, usual, stdout=f, stdin=subprocess.DEVNULL)
    return r.returncode, out.read_bytes(), r.stderr


def into_dev_null(work, args, usual):
    with open(os.devnull, "wb") as f:
        r = run(args, usual, stdout=f, stdin=subprocess.DEVNULL)
    return r.returncode, b"", r.stderr


def into_file(work, args, usual):
    out = work / "redirected"
    with open(out, "wb") as f:
        r = run(args, usual, stdout=f, stdin=subprocess.DEVNULL)
    return r.returncode, out.read_bytes(), r.stderr


def after_other_bytes(work, args, usual):
    """Standard output a file already written to: the rows go after those bytes."""
    out = work / "after"
    with open(out, "wb") as f:
        f.write(b"P5 written by someone else\n")
        f.flush()
        r = run(args, usual, stdout=f, stdin=subprocess.DEVNULL)
    return r.returncode, out.read_bytes(), r.stderr


def with_o(work, args, usual):
    out = work / "o.pnm"
    if out.exists():
        out.unlink()
    r = run(["-o", str(out)] + args, usual, stdin=subprocess.DEVNULL)
    return r.returncode, out.read_bytes() if out.exists() else b"", r.stderr


def into_folder(work, args, usual):
    folder = work / "folder"
    shutil.rmtree(folder, ignore_errors=True)
    r = run(["--output-dir-flat", str(folder)] + args, usual, stdin=subprocess.DEVNULL)
    outputs = sorted(folder.glob("*.pnm")) if folder.exists() else []
    return r.returncode, b"".join(p.name.encode() + b"\n" + p.read_bytes() for p in outputs), r.stderr


DESTINATIONS = [("a pipe", into_pipe), ("a FIFO", into_fifo), (">>", appended),
                ("/dev/null", into_dev_null), ("a regular file", into_file),
                ("a file after other bytes", after_other_bytes), ("-o FILE", with_o),
                ("a folder", into_folder)]


def from_stdin(work, path, usual):
    with open(path, "rb") as f:
        r = run([], usual, stdin=f, stdout=subprocess.PIPE)
    return r.returncode, r.stdout, r.stderr


def from_fifo(work, path, usual):
    data = path.read_bytes()

    def feed(fifo):
        with open(fifo, "wb") as f:
            f.write(data)
    writer = new_fifo(work / "in.fifo", feed)
    r = run([str(work / "in.fifo")], usual, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    writer.join()
    return r.returncode, r.stdout, r.stderr


def main():
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-fast-"))
    try:
        images = {
            "gray even width": image(8, False, 600, 500, True, 1),
            "gray even width, little-endian": image(8, False, 2, 3, False, 2),
            "gray odd width": image(8, False, 601, 40, False, 3),
            "mapped": image(8, True, 300, 40, True, 4),
            "rgb": image(24, False, 300, 40, False, 5),
            "bitmap": image(1, False, 333, 40, True, 6),
        }
        # Rows that straddle two output blocks (a file's are 64 KiB), each layout's.
        images.update({
            "mapped wide": image(8, True, 2999, 60, False, 8),
            "rgb wide": image(24, False, 3001, 60, True, 9),
            "bitmap wide": image(1, False, 8001, 300, False, 10),
        })
        for name in ["gray even width", "mapped wide", "rgb wide", "bitmap wide"]:
            whole = images[name]
            images[name.split()[0] + " cut short"] = whole[:len(whole) * 3 // 4]
        paths = {}
        for name, data in images.items():
            paths[name] = work / (name.replace(" ", "-").replace(",", "") + ".img")
            paths[name].write_bytes(data)
        sums = {name: hashlib.sha256(data).hexdigest() for name, data in images.items()}

        for name, path in paths.items():
            for where, give in DESTINATIONS:
                fast = give(work, [str(path)], False)
                usual = give(work, [str(path)], True)
                want = 1 if "cut" in name else 0
                check(fast == usual and fast[0] == want,
                      f"{name} into {where}: the usual path's bytes and lines, status {want}")
            for how, take in [("standard input", from_stdin), ("a FIFO", from_fifo)]:
                fast, usual = take(work, path, False), take(work, path, True)
                check(fast == usual, f"{name} from {how}: the usual path's bytes")

        # Where the kernel moves the rows, and where it must not.
        gray, odd, cut = paths["gray even width"], paths["gray odd width"], paths["gray cut short"]
        out = work / "traced.pnm"
        cases = [
            ("gray into a pipe: spliced", [str(gray)], {}, "| cat > /dev/null", "splice", True),
            ("gray into a file: copy_file_range", [str(gray)], {}, f"> '{out}'",
             "copy_file_range", True),
            ("gray with -o: copy_file_range", ["-o", str(out), str(gray)], {}, None,
             "copy_file_range", True),
            ("gray into a folder: copy_file_range",
             ["--output-dir-flat", str(work / "tf"), str(gray)], {}, None, "copy_file_range",
             True),
            ("gray appended (>>): no copy_file_range", [str(gray)], {}, f">> '{out}'",
             "copy_file_range", False),
            ("gray of odd width into a pipe: not spliced", [str(odd)], {}, "| cat > /dev/null",
             "splice", False),
            ("gray cut short into a pipe: not spliced", [str(cut)], {}, "| cat > /dev/null",
             "splice", False),
            ("gray from standard input into a pipe: not spliced", [], {"stdin": gray},
             "| cat > /dev/null", "splice", False),
            ("rgb into a file: no copy_file_range", [str(paths["rgb"])], {}, f"> '{out}'",
             "copy_file_range", False),
        ]
        for text, args, extra, shell_output, call, wanted in cases:
            if "stdin" in extra:
                with open(extra["stdin"], "rb") as f:
                    seen = traced(args, stdin=f, shell_output=shell_output)
            else:
                seen = traced(args, shell_output=shell_output)
            if seen is None:
                print("skip " + text + " (no strace)")
                continue
            check(seen[call] == wanted, text)
        # A large output that is synced: its writeback starts on a second thread while the
        # rest is copied, part by part.
        large = work / "large.img"
        large.write_bytes(image(8, False, 4096, 4200, False, 7))
        fast, usual = with_o(work, [str(large)], False), with_o(work, [str(large)], True)
        check(fast == usual and fast[0] == 0, "a 17 MB gray image with -o: the usual path's bytes")
        if shutil.which("strace"):
            log = work / "large.trace"
            subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e",
                            "trace=copy_file_range,sync_file_range,fdatasync,fsync,rename,renameat",
                            PROGRAM, "-o", str(work / "large.pnm"), str(large)],
                           env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
                           stderr=subprocess.DEVNULL)
            calls = [line.split("(")[0].split()[-1].replace("renameat", "rename")
                     for line in log.read_text().splitlines()
                     if "(" in line and "resumed" not in line]
            copies = calls.count("copy_file_range")
            starts = calls[:calls.index("rename")].count("sync_file_range") if "rename" in calls \
                else 0
            check(copies >= 3 and starts >= 2,
                  f"a 17 MB gray image with -o: copied in parts ({copies}), their writeback "
                  f"started before the rename ({starts})")
        env_usual = dict(os.environ, ILEAF2PNM_USUAL_PATH="1", ASAN_OPTIONS="detect_leaks=0")
        if shutil.which("strace"):
            log = work / "usual.trace"
            subprocess.run(["sh", "-c", f"strace -f -qq -o '{log}' -e trace=splice,"
                            f"copy_file_range '{PROGRAM}' '{gray}' | cat > /dev/null"],
                           env=env_usual, stderr=subprocess.DEVNULL)
            check("splice(" not in log.read_text(), "ILEAF2PNM_USUAL_PATH=1: nothing spliced")

        # A pipe the system refuses to enlarge (above its limit for a user without the right):
        # the same bytes through the pipe as it was.
        if shutil.which("strace"):
            bitmap = paths["bitmap wide"]
            usual = run([str(bitmap)], True, stdout=subprocess.PIPE).stdout
            log = work / "sizes.trace"
            strace = ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=fcntl"]
            # LeakSanitizer can't run under ptrace.
            traced_env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
            subprocess.run(strace + [PROGRAM, str(bitmap)], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=traced_env)
            calls = [line for line in log.read_text().splitlines() if "fcntl(" in line]
            at = [k for k, line in enumerate(calls, 1) if "F_SETPIPE_SZ" in line]
            check(bool(at), "a large bitmap into a pipe: the pipe enlarged")
            if at:
                refused = subprocess.run(
                    strace + [f"--inject=fcntl:error=EPERM:when={at[0]}", PROGRAM, str(bitmap)],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=traced_env)
                trace = log.read_text()
                check(refused.returncode == 0 and refused.stdout == usual and
                      "(INJECTED)" in trace,
                      "a pipe whose enlargement is refused: the usual path's bytes, status 0")

        # A write after a splice into the same pipe, read back: the input is as it was, on
        # disk and in the page cache.
        subprocess.run(["sh", "-c", f"{{ '{PROGRAM}' '{gray}'; printf 'after'; }} | cat > "
                        f"'{work / 'piped'}'"])
        check((work / "piped").read_bytes().endswith(b"after"), "a write after the splice")
        for name, path in paths.items():
            check(hashlib.sha256(path.read_bytes()).hexdigest() == sums[name],
                  f"{name}: the input unchanged")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
