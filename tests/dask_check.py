"""ileaf2pnm-dask on a real Dask cluster: a scheduler and two workers started here, on
127.0.0.1 only, one of them killed while it converts; the tree and the report must come out
as one ileaf2pnm -r process makes them from the same folder.

usage: dask_check.py DASK_SCRIPT ILEAF2PNM EXAMPLES
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dask_cluster import dask_cluster

script, program, examples = sys.argv[1], sys.argv[2], Path(sys.argv[3])
failures = 0


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    failures += 0 if condition else 1
    return condition


def gray_image(width, height, seed):
    """A big-endian 8-bit gray image whose rows vary, so that PNG has work to do."""
    head = b"\x89OPS" + struct.pack(">h", 3) + bytes(12) + struct.pack(">hhh", width, height, 8)
    rows = bytes((x * seed + y * 7 + (x * y >> 3)) & 0xFF for y in range(height)
                 for x in range(width))
    return head + b"\0\0" + rows


def make_tree(src):
    """Forty images in nested folders, a clash (zz/twin.img and zz/twin.IMG), one cut short,
    names with a blank, a newline and a leading dash, and files that are no images."""
    big = [gray_image(700, 500, seed) for seed in (3, 5, 11)]
    for i in range(40):
        folder = src / f"volume {i % 4}" / ("deep" if i % 3 else "")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"page{i:02}.img").write_bytes(big[i % 3])
    for example in examples.glob("*.img"):
        shutil.copy(example, src / example.name)
    # The clash in the last folder, so in the last chunk: it runs after the kill. (A chunk
    # whose first run dies before its end loses the clash's line, which comes at the end of a
    # run; the next run then refuses the later twin as an earlier run's output.)
    (src / "zz").mkdir()
    shutil.copy(examples / "rgb-be.img", src / "zz" / "twin.img")
    shutil.copy(examples / "gray-le-long-tail.img", src / "zz" / "twin.IMG")
    (src / "cut short.img").write_bytes((examples / "mapped-be-256-colors.img").read_bytes()[:700])
    shutil.copy(examples / "gray-be-short-tail.img", src / "-dash\nnewline.img")
    (src / "notes.txt").write_text("not an image\n")


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                kids.append(int(entry))
    return kids


def tree_of(folder):
    """Every file below the folder but the records and reports: relative name -> bytes."""
    files = {}
    for path in folder.rglob("*"):
        if path.is_file() and path.name not in (".ileaf2pnm-sources", "report.jsonl",
                                                 "ileaf2pnm-dask.report"):
            files[path.relative_to(folder)] = path.read_bytes()
    return files


def lines_of(report, dest):
    """The report's file lines by input, their run, event and time left out and the output
    folder DEST (named relative) written as DEST."""
    text = report.read_bytes().replace(os.fsencode(dest) + b"/src/", b"DEST/src/")
    lines = {}
    for raw in text.splitlines():
        line = json.loads(raw.decode("utf-8"))
        if line["record"] != "file":
            continue
        for field in ("run", "event", "time"):
            del line[field]
        lines[line.get("input_bytes") or line["input"]] = line
    return lines


def framed_as_one_run(lines, what):
    """A first line, the file lines of its run, a last line that counts them."""
    start, body, end = lines[0], lines[1:-1], lines[-1]
    counts = {}
    for line in body:
        counts[line["outcome"]] = counts.get(line["outcome"], 0) + 1
    check(start["record"] == "run_start" and end["record"] == "run_end" and
          all(line["record"] == "file" and line["run"] == start["run"] for line in body) and
          end["run"] == start["run"] and end["counts"] == counts and
          len({line["event"] for line in lines}) == len(lines),
          f"{what}: one run, its first and last lines around its {len(body)} file lines "
          f"({counts})")
    return start


def chunk_sizes_follow_the_cluster():
    """The chunk's size for files, worker threads and --chunk: two chunks a thread, within
    --chunk."""
    from importlib.machinery import SourceFileLoader
    dask_script = SourceFileLoader("ileaf2pnm_dask", script).load_module()
    for files, threads, largest, want in ((200, 2, 200, 50), (200, 1, 200, 100),
                                          (10000, 2, 200, 200), (1, 16, 200, 1), (0, 2, 200, 1),
                                          (450, 2, 100, 100), (201, 2, 200, 51)):
        have = dask_script.chunk_size(files, threads, largest)
        check(have == want, f"{files} files, {threads} threads, --chunk {largest}: chunks of "
                            f"{have} (want {want})")


def main():
    chunk_sizes_follow_the_cluster()
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-test-dask-"))
    src, dest, single = work / "src", work / "dest", work / "single"
    make_tree(src)
    options = ["--png", "--png-effort", "best"]
    with dask_cluster(work) as cluster:
        listening = cluster.workers_listening()
        check(len(listening) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in listening),
              f"a scheduler and two workers, all on 127.0.0.1 ({', '.join(listening)})")
        address = cluster.address
        # A 200-image archive with the default chunk: every worker thread gets chunks.
        many = work / "many"
        many.mkdir()
        for i in range(200):
            shutil.copy(examples / "rgb-be.img", many / f"page{i:03}.img")
        spread = subprocess.run([sys.executable, script, address, "many", "many-out"],
                                capture_output=True, cwd=work,
                                env=dict(os.environ, ILEAF2PNM=program))
        said = spread.stderr.decode(errors="replace")
        check(spread.returncode == 0 and
              "ileaf2pnm-dask: 200 files in 4 chunks for 2 worker threads" in said and
              len(list((work / "many-out" / "many").glob("*.pnm"))) == 200,
              f"200 images on 2 workers: 4 chunks of 50, two for each ({said.splitlines()[:1]})")
        run = subprocess.Popen([sys.executable, script, "--chunk", "3", address, "src",
                                "dest"] + options, stdout=subprocess.PIPE, cwd=work,
                               stderr=subprocess.PIPE, env=dict(os.environ, ILEAF2PNM=program))
        killed = None
        deadline = time.monotonic() + 120
        while killed is None and run.poll() is None and time.monotonic() < deadline:
            staged = list((dest / ".ileaf2pnm-dask").glob("*/chunk-*.jsonl"))
            done = sum(p.read_bytes().count(b"\n") for p in staged if p.exists())
            busy = [w for w in cluster.workers if children_of(w.pid)]
            if done >= 4 and busy:
                busy[0].send_signal(signal.SIGKILL)
                killed = busy[0]
            time.sleep(0.02)
        out, err = run.communicate(timeout=300)
        print(err.decode(errors="replace"), end="")
        check(killed is not None, "a worker was killed while it converted a chunk")
        if killed is not None:
            killed.wait()
            check(b"was run 2 times (a worker was lost)" in err,
                  "its chunk was run again on the other worker")
        check(run.returncode == 1, f"status 1: one image is cut short ({run.returncode})")

        names = [n for _, _, files in os.walk(src) for n in files]
        one = subprocess.run([program, "--no-progress", "-r", "--output-dir-mirror", "single",
                              "--report", "single.jsonl", "src"] + options, cwd=work,
                             capture_output=True)
        check(one.returncode == 1, "one ileaf2pnm -r over the same folder: status 1 too")
        by_dask, by_one = tree_of(dest), tree_of(single)
        # Every file an output but the twin that sorts last and the file that is no image.
        check(by_dask == by_one and len(by_one) == len(names) - 2,
              f"the tree is one process's, byte for byte ({len(by_one)} outputs; "
              f"{sorted(set(by_dask) ^ set(by_one))[:5]} differ)")
        report_dask = lines_of(dest / "ileaf2pnm-dask.report", "dest")
        report_one = lines_of(work / "single.jsonl", "single")
        check(report_dask == report_one and len(report_one) == len(names),
              f"the report's {len(report_dask)} lines, one a file, are one process's, but for "
              f"their time")
        for name, line in report_dask.items():
            if line != report_one.get(name):
                print(f"     {name!r}: {line['outcome']} against "
                      f"{report_one.get(name, {}).get('outcome')}")
        first_job = [json.loads(raw) for raw in
                     (dest / "ileaf2pnm-dask.report").read_bytes().splitlines()]
        start = framed_as_one_run(first_job, "the job's report")
        single_start = json.loads((work / "single.jsonl").read_bytes().splitlines()[0])
        check(start["options"] == single_start["options"] and
              start["version"] == single_start["version"] and
              start["options"]["png_effort"] == "best",
              f"its options are those one process records ({start['options']})")
        outcomes = sorted({line["outcome"] for line in report_dask.values()})
        check(outcomes == ["clash", "converted", "not_interleaf", "truncated"],
              f"converted, truncated, clash and not_interleaf lines among them ({outcomes})")
        check(not (dest / ".ileaf2pnm-dask").exists() and
              not any(p.name.startswith(".ileaf2pnm-") and p.name != ".ileaf2pnm-sources"
                      for p in dest.rglob("*")),
              "nothing of the chunks' own is left in the mirror")

        again = subprocess.run([sys.executable, script, address, "src", "dest"] + options,
                               capture_output=True, cwd=work,
                               env=dict(os.environ, ILEAF2PNM=program))
        lines = (dest / "ileaf2pnm-dask.report").read_bytes().splitlines()
        rerun_lines = [json.loads(raw) for raw in lines[len(first_job):]]
        framed_as_one_run(rerun_lines, "the rerun's report")
        rerun = [line for line in rerun_lines if line["record"] == "file"]
        counts = {o: sum(line["outcome"] == o for line in rerun)
                  for o in {line["outcome"] for line in rerun}}
        # The image cut short is converted again; the twin that sorts last is a clash again,
        # as on the first run.
        check(again.returncode == 1 and counts == {"already_converted": len(names) - 3,
                                                   "truncated": 1, "clash": 1,
                                                   "not_interleaf": 1},
              f"a rerun appends a line per file: {counts}")
        summary = again.stderr.decode(errors="replace").strip().splitlines()[-1:]
        check(summary == [f"ileaf2pnm-dask: {len(names) - 1} files: 0 converted, 1 ended early, "
                          f"1 refused, {len(names) - 3} already converted; 1 other file passed "
                          f"over"] and b"ileaf2pnm: " not in again.stderr.split(b"\n")[-2:][0],
              f"one summary for the job, as the program words its own: {summary}")
        if failures:
            print(cluster.log.read_text(errors="replace")[-3000:])
    shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
