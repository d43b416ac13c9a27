"""The report (--report) and the lists of files (--files-from, --files0-from), as an archive's
tools read them: every line parsed as JSON, its checksums against sha256sum's, its header
fields against the bytes of the file, its outcome against what is on disk; a rerun's lines
appended; hostile names through a NUL-separated list; the report's write order in a trace;
kills and a report that can't be written.

usage: report_check.py ILEAF2PNM EXAMPLES
"""
import base64
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from interleaf_files import refused_files

program, examples = sys.argv[1], Path(sys.argv[2])
version = subprocess.run([program, "--version"], capture_output=True, text=True,
                         check=True).stdout.split()[1]
failures = 0
FIELDS = ["record", "run", "event", "input", "input_size", "input_sha256", "input_format",
          "width", "height", "depth", "byte_order", "colormap_entries", "outcome", "output",
          "output_size", "output_sha256", "output_format", "messages", "program", "version",
          "time"]
START_FIELDS = ["record", "run", "event", "command", "options", "host", "program", "version",
                "time"]
END_FIELDS = ["record", "run", "event", "counts", "status", "program", "version", "time",
              "signal"]
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
FORMATS = {"P1": ("image/x-portable-bitmap", "x-fmt/164"), "P4": ("image/x-portable-bitmap", "fmt/409"),
           "P2": ("image/x-portable-graymap", "fmt/407"), "P5": ("image/x-portable-graymap", "fmt/406"),
           "P3": ("image/x-portable-pixmap", "x-fmt/178"), "P6": ("image/x-portable-pixmap", "fmt/408"),
           "\x89P": ("image/png", "fmt/13")}


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text)
    failures += 0 if condition else 1
    return condition


def run(args, cwd, stdin=b"", **kwargs):
    return subprocess.run([program] + args, cwd=cwd, input=stdin, capture_output=True,
                          **kwargs)


def sha256sum(path):
    """coreutils' checksum of a file, independent of the program's library."""
    out = subprocess.run(["sha256sum", "-b", "--", os.fsencode(path)], capture_output=True,
                         check=True).stdout
    return out.split(b" ", 1)[0].decode().lstrip("\\")


def parse_lines(data):
    """Every line as an I-JSON reader takes it: strictly decoded UTF-8 (no lone surrogates,
    which Python's json would let through as escapes)."""
    lines = [json.loads(line.decode("utf-8", "strict")) for line in data.splitlines()]
    check(not any("\\ud" in line.decode("ascii", "replace").lower()
                  for line in data.splitlines()), "no line holds an escaped surrogate")
    return lines


def read_report(path):
    """The whole report: run lines and file lines."""
    return parse_lines(Path(path).read_bytes())


def file_lines(lines):
    return [line for line in lines if line["record"] == "file"]


def name_bytes(line, field):
    """A name's exact bytes: from NAME_bytes where it is not UTF-8, else its UTF-8."""
    exact = line.get(field + "_bytes")
    return base64.b64decode(exact) if exact is not None else line[field].encode("utf-8")


def runs_are_framed(lines, what):
    """Each run: a first line, file lines of its run, a last line whose counts are theirs."""
    good = True
    at = 0
    events = set()
    while at < len(lines):
        start = lines[at]
        good &= check(start["record"] == "run_start" and list(start) == START_FIELDS and
                      UUID.match(start["run"]) and TIME.match(start["time"]) and
                      start["program"] == "ileaf2pnm" and start["version"] == version and
                      isinstance(start["command"], list) and isinstance(start["options"], dict),
                      f"{what}: a run starts with its first line")
        end = next(i for i in range(at + 1, len(lines)) if lines[i]["record"] == "run_end")
        body = lines[at + 1:end]
        counts = {}
        for line in body:
            counts[line["outcome"]] = counts.get(line["outcome"], 0) + 1
        good &= check(all(line["record"] == "file" and line["run"] == start["run"]
                          for line in body) and list(lines[end]) == END_FIELDS and
                      lines[end]["run"] == start["run"] and lines[end]["counts"] == counts,
                      f"{what}: its last line counts its {len(body)} file lines {counts}")
        for line in lines[at:end + 1]:
            good &= check(UUID.match(line["event"]) and line["event"] not in events,
                          f"{what}: event {line['event']} a UUID of its own")
            events.add(line["event"])
        at = end + 1
    return good


def header_of(data):
    """width, height, depth, byte order and colormap entries, read here from the bytes."""
    if data[:4] not in (b"\x89OPS", b"SPO\x89"):
        return None
    order = ">" if data[:4] == b"\x89OPS" else "<"
    version, = struct.unpack(order + "h", data[4:6])
    width, height, depth = struct.unpack(order + "hhh", data[18:24])
    entries = 0
    if not (depth in (1, 8) and version <= 3):
        marker, size = struct.unpack(order + "ih", data[25:31])
        entries = size if marker == 0x29000000 and 0 < size <= 256 else 0
    return width, height, depth, "big" if order == ">" else "little", entries


def line_is_true(line, cwd, what):
    """Every field there, of its type; checksums and sizes those of the files now; header
    fields those of the input's bytes."""
    fields = [f for f in line if not f.endswith("_bytes")]
    good = check(fields == FIELDS, f"{what}: the fields, in order")
    name = Path(os.fsdecode(bytes(cwd) + b"/" + name_bytes(line, "input")))
    data = Path(name).read_bytes()
    good &= check(line["input_size"] == len(data) and line["input_sha256"] == sha256sum(name),
                  f"{what}: input_size and input_sha256 are sha256sum's")
    header = header_of(data)
    if header is None:
        good &= check(all(line[f] is None for f in ("input_format", "width", "height", "depth",
                                                    "byte_order", "colormap_entries")),
                      f"{what}: no Interleaf magic number, no header fields")
    else:
        good &= check(line["input_format"] == {"mime": "image/x-interleaf", "puid": "ileaf/1"},
                      f"{what}: input_format Interleaf")
    if header is not None and line["outcome"] != "not_interleaf":
        got = (line["width"], line["height"], line["depth"], line["byte_order"],
               line["colormap_entries"])
        # The colormap's size is known only from a whole header (a refused one may stop short).
        if line["outcome"] == "refused" and got[4] is None:
            header = header[:4] + (None,)
        good &= check(got == header, f"{what}: header fields {got} are the file's")
    if line["output"] is not None:
        out = Path(os.fsdecode(bytes(cwd) + b"/" + name_bytes(line, "output")))
        good &= check(out.is_file() and line["output_size"] == out.stat().st_size and
                      line["output_sha256"] == sha256sum(out),
                      f"{what}: output {line['output']!r} is there with that size and checksum")
        mime, puid = FORMATS[out.read_bytes()[:2].decode("latin-1")]
        good &= check(line["output_format"] == {"mime": mime, "puid": puid},
                      f"{what}: output_format {mime} {puid}")
    else:
        good &= check(line["output_size"] is None and line["output_sha256"] is None and
                      line["output_format"] is None,
                      f"{what}: no output, no output size, checksum or format")
    good &= check(line["program"] == "ileaf2pnm" and line["version"] == version and
                  TIME.match(line["time"]) is not None,
                  f"{what}: program, version {version} and a UTC time ({line['time']})")
    return good


def every_outcome(work):
    """A tree with a file of every outcome, converted into a mirror; then the same run again."""
    src = work / "src"
    (src / "deep").mkdir(parents=True)
    for example in examples.glob("*.img"):
        shutil.copy(example, src / "deep" / example.name)
    cut, packed, text = refused_files(src, examples)
    shutil.copy(examples / "rgb-be.img", src / "twin.img")
    shutil.copy(examples / "gray-le-long-tail.img", src / "twin.IMG")
    report = work / "report.jsonl"
    first = run(["-r", "--output-dir-mirror", "out", "--report", "report.jsonl", "src"], work)
    check(first.returncode == 1, f"a tree with failures ends with status 1 ({first.returncode})")
    whole = read_report(report)
    runs_are_framed(whole, "a first run")
    lines = file_lines(whole)
    by_input = {line["input"]: line for line in lines}
    want = {"src/deep/" + e.name: "converted" for e in examples.glob("*.img")}
    want.update({"src/cut.img": "truncated", "src/packed.img": "refused",
                 "src/notes.txt": "not_interleaf", "src/twin.IMG": "converted",
                 "src/twin.img": "clash"})
    check(len(lines) == len(want) and {k: v["outcome"] for k, v in by_input.items()} == want,
          f"one line per file met, each with its outcome ({len(lines)} lines)")
    for line in lines:
        line_is_true(line, work, f"{line['outcome']} {line['input']}")
    check(by_input["src/cut.img"]["output"] == "out/src/cut.truncated.pnm" and
          "ended early" in by_input["src/cut.img"]["messages"][0],
          "truncated: the output NAME.truncated.pnm and the program's message")
    check(by_input["src/packed.img"]["messages"] ==
          ["ileaf2pnm: src/packed.img: Can't do compressed images."],
          "refused: the program's line about it, as printed")
    check(any("also that of 'src/twin.IMG', whose name sorts first" in m
              for m in by_input["src/twin.img"]["messages"]),
          "clash: the message names the twin whose name sorts first")
    check(by_input["src/notes.txt"]["width"] is None and
          by_input["src/notes.txt"]["byte_order"] is None,
          "not an Interleaf image: no header fields")
    for line in lines:
        if line["messages"]:
            check(all(m in first.stderr.decode() for m in line["messages"]),
                  f"{line['input']}: its messages are the lines on standard error")
            break

    second = run(["-r", "--output-dir-mirror", "out", "--report", "report.jsonl", "src"], work)
    again = read_report(report)
    check(again[:len(whole)] == whole, "a rerun leaves the lines there as they were")
    runs_are_framed(again, "two runs")
    check(again[0]["run"] != again[len(whole)]["run"], "each run its own identity")
    rerun = {line["input"]: line for line in file_lines(again[len(whole):])}
    check(len(rerun) == len(want) and all(
        rerun[name]["outcome"] == "already_converted" for name in want
        if want[name] == "converted"),
        "a rerun appends a line per file: the converted ones already_converted")
    for name, line in rerun.items():
        if line["outcome"] == "already_converted":
            check(line["output_sha256"] == by_input[name]["output_sha256"],
                  f"already converted {name}: the output's checksum read from the file")
            break
    check(second.returncode == 1, "the rerun still ends with status 1 (what failed fails)")

    # An audit's lines, after an output changed: verified and mismatch, their checksums
    # coreutils', read alike by jq.
    damaged = work / "out/src/deep/rgb-be.pnm"
    damaged.write_bytes(damaged.read_bytes()[:-1] + b"\xff")
    before = len(again)
    audit = run(["--check", "-r", "--output-dir-mirror", "out", "--report", "report.jsonl",
                 "src"], work)
    whole = read_report(report)
    runs_are_framed(whole, "conversions and an audit")
    audited = file_lines(whole[before:])
    by_outcome = {}
    for line in audited:
        by_outcome.setdefault(line["outcome"], []).append(line)
    check(audit.returncode == 1 and
          sorted(line["input"] for line in by_outcome.get("mismatch", [])) ==
          ["src/deep/rgb-be.img", "src/packed.img", "src/twin.img"] and
          len(by_outcome.get("verified", [])) == len(want) - 4,
          f"the audit: a mismatch for the changed output, the refused image and the twin, the "
          f"rest verified ({ {k: [x['input'] for x in v] for k, v in by_outcome.items()} })")
    for line in audited:
        fields = [f for f in line if not f.endswith("_bytes")]
        want_fields = FIELDS[:13] + (["differs"] if line["outcome"] != "not_interleaf" else []) + \
            FIELDS[13:]
        check(fields == want_fields and
              line["input_sha256"] == sha256sum(work / line["input"]) and
              (line["output"] is None or line["output_sha256"] == sha256sum(work / line["output"])),
              f"audit {line['outcome']} {line['input']}: its fields, checksums sha256sum's "
              f"({line.get('differs')})")
    jq = subprocess.run(["jq", "-c", "."], input=report.read_bytes(), capture_output=True)
    check(jq.returncode == 0 and [json.loads(x) for x in jq.stdout.splitlines()] == whole,
          "jq reads every line of the report, conversions' and audit's alike")

    # An input inside the output folder is converted with a warning.
    (work / "out2").mkdir()
    shutil.copy(examples / "gray-le-long-tail.img", work / "out2" / "inside.img")
    quiet = run(["--quiet", "--output-dir-flat", "out2", "--report", "quiet.jsonl",
                 "out2/inside.img"], work)
    line = file_lines(read_report(work / "quiet.jsonl"))[0]
    check(quiet.returncode == 0 and quiet.stderr == b"" and line["outcome"] == "converted" and
          line["messages"] == ["ileaf2pnm: out2/inside.img: it lies inside the output folder "
                               "'out2', as other inputs may: converted all the same, never over "
                               "an input"],
          "--quiet prints no warning, and the report still has it")


def hostile_names(work):
    """Names with a newline, a tab, quotes, a leading dash and bytes that are no UTF-8, given
    through --files0-from - as find -print0 makes them."""
    names = [b"new\nline.img", b"a\ttab.img", b"\"quoted\" 'too'.img", b"-rf.img",
             b"--report.img", b"caf\xe9 latin-1.img", b"\xff\xfe.img", "\u00e9t\u00e9.img".encode()]
    (work / "in").mkdir()
    for name in names:
        shutil.copy(examples / "gray-be-short-tail.img", os.path.join(bytes(work / "in"), name))
    listing = subprocess.run(["find", "in", "-type", "f", "-print0"], cwd=work,
                             capture_output=True, check=True).stdout
    r = run(["--output-dir-flat", "out", "--report", "-", "--files0-from", "-"], work,
            stdin=listing)
    check(r.returncode == 0, f"every hostile name converts through --files0-from - "
                             f"(status {r.returncode}: {r.stderr[-300:]!r})")
    whole = parse_lines(r.stdout)
    runs_are_framed(whole, "--report -")
    lines = file_lines(whole)
    given = sorted(name_bytes(line, "input") for line in lines)
    check(given == sorted(b"in/" + n for n in names),
          "--report - on standard output: each name comes back byte for byte (input_bytes)")
    for line in lines:
        line_is_true(line, work, f"name {name_bytes(line, 'input')!r}")
        exact = name_bytes(line, "input")
        try:
            exact.decode("utf-8")
            utf8 = True
        except UnicodeDecodeError:
            utf8 = False
        check(("input_bytes" in line) != utf8 and ("output_bytes" in line) != utf8 and
              line["input"] == exact.decode("utf-8", "replace"),
              f"{exact!r}: input_bytes only where the name is not UTF-8, input with U+FFFD")
    check("\ufffd\ufffd.img" in {line["input"][3:] for line in lines},
          "each byte that is no UTF-8 is one U+FFFD")
    raw = r.stdout.decode("utf-8")
    check("\\u00e9t\\u00e9" not in raw and "été" in raw, "UTF-8 names are written as UTF-8")
    # jq reads every line as Python does.
    jq = subprocess.run(["jq", "-c", "."], input=r.stdout, capture_output=True)
    check(jq.returncode == 0 and [json.loads(x) for x in jq.stdout.splitlines()] == whole,
          "jq reads every line, to the same values")

    # Lines, from a file; an empty line is said and fails the run.
    (work / "list.txt").write_bytes(b"in/-rf.img\n\nin/a\ttab.img\n")
    r = run(["--output-dir-flat", "lines", "--files-from", "list.txt"], work)
    check(r.returncode == 1 and (work / "lines/-rf.pnm").is_file() and
          (work / "lines/a\ttab.pnm").is_file() and b"name 2 is empty; left out" in r.stderr,
          "--files-from FILE: a name a line, an empty one said (status 1)")
    r = run(["--output-dir-flat", "none", "--files0-from", "-"], work, stdin=b"")
    check(r.returncode == 0, "an empty list is a run with nothing to do (status 0)")


def usage_errors(work):
    shutil.copy(examples / "rgb-be.img", work / "one.img")
    cases = [
        (["--report", "-", "one.img"], "--report - would put the report into the image"),
        (["--report", "-", "-o", "-", "one.img"], "--report - would put the report into the image"),
        (["--files-from", "x", "-o", "y"], "a list of FILEs is converted into a folder"),
        (["--output-dir-flat", "o", "--files-from", "x", "one.img"], "not both"),
        (["--output-dir-flat", "o", "--files-from", "x", "--files0-from", "y"], "choose one of"),
        (["--report="], "the report's name is empty"),
    ]
    for args, text in cases:
        r = run(args, work)
        check(r.returncode == 2 and r.stdout == b"" and text.encode() in r.stderr,
              f"{' '.join(args)}: status 2, '{text}'")
    r = run(["--report", "-", "-o", "/dev/stdout", "one.img"], work)
    check(r.returncode == 2 and r.stdout == b"" and b"--report - would put" in r.stderr,
          "--report - with -o /dev/stdout: status 2, nothing written")
    # The report is never an input, by any name.
    before = (work / "one.img").read_bytes()
    os.symlink("one.img", work / "link.img")
    for args, from_stdin in ((["--report", "one.img", "-o", "x.pnm", "one.img"], False),
                             (["--report", "link.img"], True),
                             (["--output-dir-flat", "o", "--report", "link.img", "one.img"], False)):
        with open(work / "one.img" if from_stdin else os.devnull, "rb") as stdin:
            r = subprocess.run([program] + args, cwd=work, stdin=stdin, capture_output=True)
        check(r.returncode == 1 and b"won't write the report" in r.stderr and
              (work / "one.img").read_bytes() == before,
              f"{' '.join(args)}: the report is an input: refused, the input unchanged")
    r = run(["--report", "-", "-o", "one.pnm", "one.img"], work)
    line = file_lines(parse_lines(r.stdout))[0]
    check(r.returncode == 0 and line["output"] == "one.pnm" and
          line["output_sha256"] == sha256sum(work / "one.pnm"),
          "--report - with -o FILE: the report on standard output")


def one_image(work):
    """Without a folder: standard output and -o, from a file and from standard input."""
    shutil.copy(examples / "mapped-be-256-colors.img", work / "m.img")
    r = run(["--report", "r.jsonl", "m.img"], work)
    (work / "m.pnm").write_bytes(r.stdout)
    line = file_lines(read_report(work / "r.jsonl"))[-1]
    check(line["output"] == "-" and line["output_sha256"] == sha256sum(work / "m.pnm") and
          line["outcome"] == "converted", "an image on standard output: output '-', its checksum")
    data = (work / "m.img").read_bytes()
    r = run(["--report", "r.jsonl", "-o", "cut.pnm"], work, stdin=data[:900])
    line = file_lines(read_report(work / "r.jsonl"))[-1]
    check(r.returncode == 1 and line["input"] == "-" and line["outcome"] == "truncated" and
          line["input_size"] == 900 and line["output_sha256"] == sha256sum(work / "cut.pnm"),
          "standard input cut short, to -o: truncated, 900 bytes, the padded output's checksum")
    (work / "text.txt").write_text("hello\n")
    r = run(["--report", "r.jsonl", "-o", "t.pnm", "text.txt"], work)
    line = file_lines(read_report(work / "r.jsonl"))[-1]
    check(r.returncode == 1 and line["outcome"] == "not_interleaf" and line["output"] is None and
          not (work / "t.pnm").exists() and line["input_sha256"] == sha256sum(work / "text.txt"),
          "a text file: not_interleaf, no output, the file's checksum")


def write_order(work):
    """The trace: each line reaches the report only after its output's rename and the sync of
    the output's folder, and is followed by the report's own sync."""
    src = work / "src"
    src.mkdir()
    for i in range(6):
        shutil.copy(examples / "bitmap-le-long-tail.img", src / f"f{i}.img")
    trace = work / "trace"
    subprocess.run(["strace", "-f", "-o", str(trace), "-e",
                    "trace=openat,rename,renameat,renameat2,write,fsync,fdatasync,syncfs",
                    program, "-r", "--output-dir-flat", "out", "--report", "r.jsonl", "src"],
                   cwd=work, capture_output=True, check=True,
                   # LeakSanitizer can't run under ptrace.
                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    calls = trace.read_text().splitlines()
    report_fd = next(re.search(r"= (\d+)$", c).group(1) for c in calls
                     if "r.jsonl" in c and "openat" in c and "O_APPEND" in c)
    out_fd = next(re.search(r"= (\d+)$", c).group(1) for c in calls
                  if re.search(r'openat\(AT_FDCWD, "out", O_RDONLY.*O_DIRECTORY', c))
    report_write = next(i for i, c in enumerate(calls)
                        if f"write({report_fd}," in c and '\\"record\\":\\"file' in c)
    last_rename = max(i for i, c in enumerate(calls) if "rename" in c and "f5.pnm" in c)
    folder_sync = [i for i, c in enumerate(calls) if re.search(r"fsync\(\d+\)", c)]
    report_sync = [i for i, c in enumerate(calls) if f"fdatasync({report_fd})" in c]
    check(last_rename < report_write, "the report's line is written after the outputs' renames")
    check(any(last_rename < i < report_write for i in folder_sync),
          "and after a sync of the folder the outputs were renamed into")
    check(any(i > report_write for i in report_sync), "and then the report is synced")
    del out_fd


def many_images(work, count):
    """work/many/f0000.img and on: copies of one image with a colormap."""
    (work / "many").mkdir()
    big = (examples / "mapped-be-256-colors.img").read_bytes()
    for i in range(count):
        (work / "many" / f"f{i:04}.img").write_bytes(big)


def faults(work):
    """A report that can't be written, and a run killed at random points: no line ever tells of
    an output that isn't there whole."""
    shutil.copy(examples / "rgb-be.img", work / "one.img")
    r = run(["--output-dir-flat", "out", "--report", "/dev/full", "one.img"], work)
    check(r.returncode == 1 and b"can't write the report '/dev/full': No space left" in r.stderr
          and (work / "out/one.pnm").is_file(),
          "a full report: status 1 and the reason; the output is still there")
    r = run(["--output-dir-flat", "out", "--report", "one.img/r.jsonl", "one.img"], work)
    check(r.returncode == 1 and
          b"can't open the report 'one.img/r.jsonl': can't make the folder 'one.img'" in r.stderr,
          "a report that can't be opened: status 1")
    r = run(["--output-dir-flat", "made", "--report", "made/logs/r.jsonl", "one.img"], work)
    check(r.returncode == 0 and len(file_lines(read_report(work / "made/logs/r.jsonl"))) == 1 and
          (work / "made/one.pnm").is_file(),
          "a report in a folder not made yet: the folder made, as the output folder is")

    many_images(work, 400)
    rng = random.Random(35)
    lied = 0
    for attempt in range(6):
        p = subprocess.Popen([program, "-r", "--output-dir-flat", "kout", "--report", "k.jsonl",
                              "many"], cwd=work, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.005, 0.25))
        p.send_signal(signal.SIGKILL)
        p.wait()
        text = (work / "k.jsonl").read_bytes() if (work / "k.jsonl").exists() else b""
        for raw in text.splitlines(keepends=True):
            if not raw.endswith(b"\n"):
                lied += 1
                continue
            line = json.loads(raw)
            if line["record"] != "file":
                continue
            if line["outcome"] not in ("converted", "already_converted"):
                print(f"     {line['input']}: {line['outcome']} {line['messages']}")
                lied += 1
                continue
            out = work / line["output"]
            if not out.is_file() or sha256sum(out) != line["output_sha256"]:
                lied += 1
    check(lied == 0, "six runs killed at random points: every line tells of a whole output")
    r = run(["-r", "--output-dir-flat", "kout", "--report", "k.jsonl", "many"], work)
    lines = file_lines(parse_lines(b"".join(
        line for line in (work / "k.jsonl").read_bytes().splitlines(keepends=True)
        if line.endswith(b"\n") and not line.startswith(b"\n"))))
    check(r.returncode == 0 and {line["input"] for line in lines} == {
        f"many/f{i:04}.img" for i in range(400)} and len(list((work / "kout").glob("*.pnm"))) == 400,
        "the run after them ends the work, every file in the report")


def interrupted(work):
    """A run ended by SIGTERM, SIGINT or SIGHUP at a random point ends its report with its last
    line: the signal named, the counts those of the file lines it wrote."""
    many_images(work, 2000)
    rng = random.Random(44)
    for attempt, signal_number in enumerate([signal.SIGTERM, signal.SIGINT, signal.SIGHUP] * 2):
        report = work / f"t{attempt}.jsonl"
        # One file at a time, each made as small as it can be: the run lasts long enough to be
        # interrupted between its first file line and its end, whatever the machine.
        p = subprocess.Popen([program, "-r", "--output-dir-flat", f"out{attempt}", "--png",
                              "--png-effort", "best", "-j", "1", "--report", report.name,
                              "many"], cwd=work, stderr=subprocess.DEVNULL)
        while p.poll() is None and b'"record":"file"' not in (
                report.read_bytes() if report.exists() else b""):
            time.sleep(0.002)
        time.sleep(rng.uniform(0, 0.05))
        p.send_signal(signal_number)
        p.wait()
        data = report.read_bytes()
        lines = parse_lines(data)
        name = signal.Signals(signal_number).name
        check(p.returncode == -signal_number and data.endswith(b"}\n") and
              lines[-1]["record"] == "run_end" and lines[-1]["signal"] == name and
              lines[-1]["status"] is None,
              f"killed by {name}: the report ends with the run's last line, the signal named "
              f"({p.returncode}, {data[-120:]!r})")
        runs_are_framed(lines, f"killed by {name}")
    # One image from a pipe that never ends: the run waits, and is ended.
    os.mkfifo(work / "fifo")
    fifo = os.open(work / "fifo", os.O_RDWR)  # a writer that never writes: no end of input
    try:
        p = subprocess.Popen([program, "--report", "one.jsonl", "-o", "one.pnm"], cwd=work,
                             stdin=fifo, stderr=subprocess.DEVNULL)
        while b"run_start" not in ((work / "one.jsonl").read_bytes()
                                   if (work / "one.jsonl").exists() else b""):
            time.sleep(0.01)
        p.send_signal(signal.SIGTERM)
        p.wait()
    finally:
        os.close(fifo)
    lines = parse_lines((work / "one.jsonl").read_bytes())
    check(p.returncode == -signal.SIGTERM and [line["record"] for line in lines] ==
          ["run_start", "run_end"] and lines[-1]["signal"] == "SIGTERM" and
          not (work / "one.pnm").exists(),
          "one image, ended while it waits for its input: the report's last line still written")


def cut_lines(work):
    """A report whose last line a full disk or a file-size limit cut: the next run's lines start
    on a line of their own, so that every line but the cut one reads as JSON."""
    shutil.copy(examples / "rgb-be.img", work / "one.img")
    whole = run(["--report", "r.jsonl", "-o", "first.pnm", "one.img"], work)
    check(whole.returncode == 0, "a first line")
    cut = b'{"input":"one.img","input_size":1'
    with open(work / "r.jsonl", "ab") as report:
        report.write(cut)
    for args in (["-o", "two.pnm", "one.img"], ["--output-dir-flat", "out", "one.img"]):
        r = run(["--report", "r.jsonl"] + args, work)
        lines = (work / "r.jsonl").read_bytes().splitlines()
        check(r.returncode == 0 and lines[3] == cut and
              all(json.loads(line).get("input", "one.img") == "one.img"
                  for i, line in enumerate(lines) if i != 3),
              f"{' '.join(args)}: the cut line stays alone, every other line whole")
    # A file-size limit cuts a run's own line: that run fails (no signal, said), the next
    # run's line stands alone.
    limit = (work / "r.jsonl").stat().st_size // 1024 + 1
    shutil.copy(examples / "gray-le-long-tail.img", work / "two.img")
    limited = subprocess.run(["bash", "-c", f"ulimit -f {limit}; exec \"$0\" \"$@\"", program,
                              "--report", "r.jsonl", "--output-dir-flat", "lim", "one.img",
                              "two.img"], cwd=work, capture_output=True)
    size = (work / "r.jsonl").stat().st_size
    check(limited.returncode == 1 and b"can't write the report 'r.jsonl': File too large"
          in limited.stderr and size == limit * 1024,
          f"a line cut by the file-size limit: status 1, said ({limited.returncode}, {size})")
    r = run(["--report", "r.jsonl", "--output-dir-flat", "lim2", "one.img"], work)
    lines = (work / "r.jsonl").read_bytes().splitlines()
    check(r.returncode == 0 and json.loads(lines[-2])["output"] == "lim2/one.pnm",
          "the run after it: its line whole, on its own")


def main():
    for part in (every_outcome, hostile_names, usage_errors, one_image, write_order, faults,
                 interrupted, cut_lines):
        with tempfile.TemporaryDirectory(prefix="ileaf2pnm-test-report-") as folder:
            part(Path(folder))
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
