"""One archive, one result, whatever the route: the same tree (twins, names in UTF-8 and in
no encoding, a newline, a leading dash, a truncated image, files that are no images, a file
a.b beside a folder a) through ileaf2pnm -r, ileaf2pnm --files0-from (the list shuffled),
ileaf2pnm-tree and ileaf2pnm-dask (on a cluster started here, on 127.0.0.1), each in a folder
of its own, twice: the same outputs byte for byte, the same report lines in the same order
(the list's by name: it gives its own order), but for their times and run ids, the same
statuses and the same messages. Then a source given with '..' (one usage error, nothing
written) and an absolute one (mapped below DEST with its leading / dropped, by every route).
Then, with -z, a tree of containers (a .tar.gz holding a name twice, a zip, a tar cut short,
an ISO image holding a .tar.Z): every route gives one result again, members in their order.

usage: routes_check.py ILEAF2PNM TREE_SCRIPT DASK_SCRIPT EXAMPLES
Dask is left out (said) where python3-distributed is not installed.
"""
import base64
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from dask_cluster import dask_cluster

program, tree_script, dask_script, examples = sys.argv[1:5]
examples = Path(examples)
failures = 0
ENV = dict(os.environ, LANG="C.UTF-8", LC_ALL="", ILEAF2PNM=program)
OPTIONS = ["--png"]
OWN_FILES = {".ileaf2pnm-sources", "report.jsonl", "ileaf2pnm-tree.report", "ileaf2pnm-dask.report",
             "ileaf2pnm-tree.joblog", "ileaf2pnm-tree.messages"}


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    failures += 0 if condition else 1
    return condition


def make_tree(src):
    src.mkdir(parents=True)
    layouts = sorted(examples.glob("*.img"))
    for i, example in enumerate(layouts):
        folder = src / f"volume {i % 2}" / ("deep" if i % 3 == 0 else "")
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(example, folder / f"page{i:02}.img")
    (src / "d").mkdir()
    for name, example in (("twin.img", 6), ("twin.IMG", 2), ("twin.ileaf", 4), ("plate64", 0),
                          ("plate64.img", 1)):
        shutil.copy(layouts[example], src / "d" / name)
    shutil.copy(layouts[3], src / "Handbücher.img")
    shutil.copy(layouts[5], src / "技術資料.img")
    shutil.copy(layouts[7], os.fsdecode(bytes(src) + b"/caf\xe9.img"))
    shutil.copy(layouts[1], src / "-dash\nnewline.img")
    shutil.copy(layouts[2], src / "a.b")
    (src / "a").mkdir()
    shutil.copy(layouts[4], src / "a" / "b.img")
    (src / "cut short.img").write_bytes((examples / "mapped-be-256-colors.img").read_bytes()[:700])
    (src / "notes.txt").write_text("not an image\n")
    (src / "report.pdf").write_bytes(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    (src / "disk.img").write_bytes(bytes(512) + bytes(range(256)) * 8)


def make_container_tree(src):
    """Containers beside an image: members in an order no sort gives, a name held twice, one
    cut short, one nested."""
    import io
    import tarfile
    import zipfile

    src.mkdir(parents=True)
    layouts = sorted(examples.glob("*.img"))

    def tar(members):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w") as t:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size, info.mtime = len(data), 1000000000
                t.addfile(info, io.BytesIO(data))
        return buffer.getvalue()
    members = [("z/last.img", layouts[0].read_bytes()), ("a/first.img", layouts[1].read_bytes()),
               ("z/last.img", layouts[2].read_bytes()), ("m/notes.txt", b"text\n")]
    (src / "tapes").mkdir()
    subprocess.run(["gzip", "-n"], input=tar(members), stdout=open(src / "tapes" / "t1.tar.gz", "wb"),
                   check=True)
    with zipfile.ZipFile(src / "tapes" / "b.zip", "w") as z:
        for i in (5, 3, 7):
            z.writestr(f"pages/p{i}.img", layouts[i].read_bytes())
    whole = tar([("x.img", layouts[4].read_bytes()), ("y.img", layouts[4].read_bytes())])
    (src / "cut.tar").write_bytes(whole[:512 * 5 + 300])  # 300 bytes into y.img
    nested = src.parent / "nested"
    (nested / "t").mkdir(parents=True)
    subprocess.run(["compress", "-c"], input=tar([("n/q.img", layouts[6].read_bytes())]),
                   stdout=open(nested / "t" / "q.tar.Z", "wb"), check=True)
    subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", str(src / "disc.iso"), str(nested)],
                   check=True, capture_output=True)
    shutil.copy(layouts[3], src / "plain.img")


def change_files(cwd):
    """The same changes in a route's folder between runs: an input rewritten in place, one
    copied anew under another inode, one touched; an output with a byte flipped, one deleted."""
    src, out = cwd / "src", cwd / "out" / "src"
    layouts = sorted(examples.glob("*.img"))
    with open(src / "volume 0" / "deep" / "page00.img", "r+b") as f:
        f.write(layouts[1].read_bytes())
        f.truncate()
    copy = src / "volume 1" / "copy.tmp"
    shutil.copy2(src / "volume 1" / "page01.img", copy)
    os.replace(copy, src / "volume 1" / "page01.img")
    touched = src / "a" / "b.img"
    os.utime(touched, (os.path.getatime(touched), os.path.getmtime(touched) + 10))
    flipped = out / "Handbücher.png"
    data = bytearray(flipped.read_bytes())
    data[-1] ^= 0xFF
    flipped.write_bytes(bytes(data))
    (out / "a.png").unlink()


def sha256_of(path):
    import hashlib
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def files_below(cwd, source):
    """Every file below SOURCE, named as find SOURCE names it from CWD."""
    top = os.path.join(os.fsencode(cwd), os.fsencode(source))
    return [os.path.join(os.fsencode(source), os.path.relpath(os.path.join(folder, name), top))
            for folder, _, names in os.walk(top) for name in names]


def run_route(route, cwd, source, address):
    """Status and standard error of one route's run in CWD over SOURCE into out, and the path
    of its report."""
    out = cwd / "out"
    if route == "-r":
        command = [program, "--no-progress", "-r", "--output-dir-mirror", "out", "--report",
                   "out/report.jsonl", source] + OPTIONS
        given = None
    elif route == "list":
        names = files_below(cwd, source)
        random.Random(7).shuffle(names)
        command = [program, "--no-progress", "--output-dir-mirror", "out", "--report",
                   "out/report.jsonl", "--files0-from", "-"] + OPTIONS
        given = b"".join(n + b"\0" for n in names)
    elif route == "tree":
        command = [tree_script, source, "out", "-j", "2"] + OPTIONS
        given = None
    else:
        command = [sys.executable, dask_script, address, source, "out"] + OPTIONS
        given = None
    done = subprocess.run(command, cwd=cwd, input=given, capture_output=True, env=ENV)
    report = {"-r": "report.jsonl", "list": "report.jsonl", "tree": "ileaf2pnm-tree.report",
              "dask": "ileaf2pnm-dask.report"}[route]
    return done.returncode, done.stderr, out / report


def outputs(out):
    return {p.relative_to(out): p.read_bytes() for p in out.rglob("*")
            if p.is_file() and p.name not in OWN_FILES}


def report_runs(path):
    """The report's runs: (first line, file lines, last line), their ids and times left out."""
    runs = []
    for raw in path.read_bytes().splitlines():
        line = json.loads(raw.decode("utf-8"))
        for field in ("run", "event", "time", "command", "host"):
            line.pop(field, None)
        if line["record"] == "run_start":
            runs.append([line, [], None])
        elif line["record"] == "file":
            runs[-1][1].append(line)
        else:
            runs[-1][2] = line
    return runs


def messages(stderr):
    """The lines about files, in order, and the summary's counts without its program's name."""
    lines = stderr.decode("utf-8", "replace").splitlines()
    summary = [re.sub(r"^ileaf2pnm(-tree|-dask)?: ", "", l) for l in lines
               if re.match(r"^ileaf2pnm(-tree|-dask)?: \d+ files?: ", l)]
    about = sorted(l for l in lines if l.startswith("ileaf2pnm: ") and
                   not re.match(r"^ileaf2pnm: \d+ files?: ", l))
    return about, summary


def compare_routes(work, source, routes, address, what, runs=2):
    results = {}
    for route in routes:
        cwd = work / route.strip("-")
        results[route] = []
        for _ in range(runs):
            results[route].append(run_route(route, cwd, source, address))
    base = results["-r"]
    for turn in range(runs):
        status, stderr, report = base[turn]
        want_outputs = outputs(report.parent)
        want_runs = report_runs(report)[-runs:]  # the runs of earlier checks come first
        want_messages = messages(stderr)
        for route in routes[1:]:
            r_status, r_stderr, r_report = results[route][turn]
            have_outputs = outputs(r_report.parent)
            check(r_status == status and have_outputs == want_outputs,
                  f"{what}, run {turn + 1}: {route} gives -r's status {status} and its "
                  f"{len(want_outputs)} outputs byte for byte "
                  f"({sorted(set(have_outputs) ^ set(want_outputs))[:4]} differ)")
            have_runs = report_runs(r_report)[-runs:]
            start, lines, end = have_runs[turn] if len(have_runs) > turn else ({}, [], {})
            w_start, w_lines, w_end = want_runs[turn]
            if route == "list":
                lines = sorted(lines, key=lambda l: l.get("input_bytes") or l["input"])
                w_lines = sorted(w_lines, key=lambda l: l.get("input_bytes") or l["input"])
            same = start == w_start and end == w_end and lines == w_lines
            check(same and len(have_runs) == runs,
                  f"{what}, run {turn + 1}: {route}'s report is -r's: {len(lines)} file lines"
                  f"{'' if route == 'list' else ' in the same order'}, "
                  f"counts {end.get('counts') if end else None}")
            if not same:
                for a, b in zip(lines, w_lines):
                    if a != b:
                        print(f"     {route}: {json.dumps(a)[:300]}\n     -r:   {json.dumps(b)[:300]}")
                        break
                if start != w_start or end != w_end:
                    print(f"     {route}: {start} {end}\n     -r:   {w_start} {w_end}")
            have_messages = messages(r_stderr)
            check(have_messages == want_messages,
                  f"{what}, run {turn + 1}: {route} says what -r says "
                  f"({len(want_messages[0])} lines about files, one summary: "
                  f"{want_messages[1]})")
            if have_messages != want_messages:
                print(f"     {route}: {have_messages}\n     -r:   {want_messages}")
    return results


def main():
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-test-routes-"))
    try:
        try:
            import distributed  # noqa: F401
            routes = ["-r", "list", "tree", "dask"]
        except ImportError:
            print("Dask left out: python3-distributed is not installed")
            routes = ["-r", "list", "tree"]
        for route in routes:
            make_tree(work / route.strip("-") / "src")
            (work / route.strip("-") / "a").mkdir()
        shared = work / "shared" / "src"
        make_tree(shared)
        def after_changes(address):
            for route in routes:
                change_files(work / route.strip("-"))
            return compare_routes(work, "src", routes, address, "after changes", runs=1)

        if "dask" in routes:
            with dask_cluster(work) as cluster:
                results = compare_routes(work, "src", routes, cluster.address, "src")
                changed = after_changes(cluster.address)
                compare_routes(work, str(shared), routes, cluster.address,
                               "an absolute source", runs=1)
                dotted = {r: run_route(r, work / r.strip("-") / "a", "../src", cluster.address)
                          for r in routes}
        else:
            results = compare_routes(work, "src", routes, None, "src")
            changed = after_changes(None)
            compare_routes(work, str(shared), routes, None, "an absolute source", runs=1)
            dotted = {}
            for route in routes:
                dotted[route] = run_route(route, work / route.strip("-") / "a", "../src", None)

        status, stderr, report = results["-r"][0]
        runs = report_runs(report)
        outcomes = [(l.get("input_bytes") or l["input"], l["outcome"]) for l in runs[0][1]]
        check(status == 1 and [o for _, o in outcomes].count("clash") == 3 and
              ("src/d/twin.IMG", "converted") in outcomes and
              ("src/d/plate64", "converted") in outcomes and
              ("src/cut short.img", "truncated") in outcomes and
              [o for _, o in outcomes].count("not_interleaf") == 3,
              f"-r: the twins that sort first converted, the others clashes, the truncated "
              f"image kept, three files no images ({len(outcomes)} lines)")
        names = [n for n, _ in outcomes]
        check(names.index("src/a/b.img") < names.index("src/a.b"),
              "a folder's files come where its name falls: src/a/b.img before src/a.b")
        second = [l["outcome"] for l in report_runs(results["-r"][1][2])[1][1]]
        check(second.count("clash") == 3 and second.count("truncated") == 1 and
              "converted" not in second and "refused" not in second,
              "run 2: the same twins clash again (never 'refused'), the rest already converted")
        # After the changes: what changed is converted again, the rest vouched for, and every
        # line of every route vouches only for what its files hold now.
        outcomes = {l.get("input_bytes") or l["input"]: l["outcome"]
                    for l in report_runs(changed["-r"][0][2])[2][1]}  # the third run
        check(outcomes["src/volume 0/deep/page00.img"] == "converted" and
              outcomes["src/volume 1/page01.img"] == "already_converted" and
              outcomes["src/a/b.img"] == "already_converted" and
              outcomes["src/Handbücher.img"] == "converted" and
              outcomes["src/a.b"] == "converted" and
              list(outcomes.values()).count("converted") == 3,
              "after changes: the input rewritten in place and the outputs flipped and deleted "
              "converted again; the input copied anew and the one touched vouched for")
        for route in routes:
            cwd = work / route.strip("-")
            lines = [json.loads(raw) for raw in changed[route][0][2].read_bytes().splitlines()]
            # The third run's lines: those after the changes.
            starts = [i for i, l in enumerate(lines) if l["record"] == "run_start"] + [len(lines)]
            last = [l for l in lines[starts[2]:starts[3]]
                    if l["record"] == "file" and l.get("output")]
            # Names not in UTF-8 are written with U+FFFD: their exact bytes are in *_bytes.
            path = lambda l, field: cwd / os.fsdecode(base64.b64decode(l[field + "_bytes"])) \
                if l.get(field + "_bytes") else cwd / l[field]
            wrong = [l["input"] for l in last
                     if sha256_of(path(l, "input")) != l["input_sha256"] or
                     sha256_of(path(l, "output")) != l["output_sha256"]]
            check(not wrong and last,
                  f"after changes, {route}: each of the last run's {len(last)} lines with an "
                  f"output vouches for what its input and output hold now ({wrong[:3]})")
        global OPTIONS
        OPTIONS = ["--png", "-z"]
        z = work / "z"
        # One tree copied to each route: an ISO image made twice differs in its times.
        make_container_tree(z / "made" / "src")
        for route in routes:
            shutil.copytree(z / "made" / "src", z / route.strip("-") / "src")
        if "dask" in routes:
            with dask_cluster(z) as cluster:
                contained = compare_routes(z, "src", routes, cluster.address, "containers (-z)")
        else:
            contained = compare_routes(z, "src", routes, None, "containers (-z)")
        status, stderr, report = contained["-r"][0]
        lines = report_runs(report)[0][1]
        inputs = [(l["input"], l["outcome"]) for l in lines]
        check(status == 1 and inputs[:4] == [("src/cut.tar#x.img", "converted"),
                                              ("src/cut.tar#y.img", "truncated"),
                                              ("src/cut.tar", "damaged"),
                                              ("src/disc.iso#t/q.tar.Z#n/q.img", "converted")] and
              [o for i, o in inputs if i.startswith("src/tapes/t1.tar.gz#")] ==
              ["replaced", "converted", "converted", "not_interleaf"],
              f"-z: members in their containers' order, the damaged container's line after its "
              f"members, the name held twice replaced then converted ({inputs[:4]})")
        OPTIONS = ["--png"]
        for route, (status, stderr, report) in dotted.items():
            said = stderr.decode("utf-8", "replace").strip().splitlines()
            check(status == 2 and any("'..'" in l for l in said) and len(said) <= 2 and
                  not (work / route.strip("-") / "a" / "out" / "src").exists(),
                  f"{route} over ../src: one usage error, status 2, nothing written "
                  f"({said[-1] if said else ''})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
