"""Times the audit (--check) of a converted tree against sha256sum -c over a manifest of the
same inputs and outputs: what an archivist would otherwise run.

3000 small images (the eight sample kinds, 100 in each of 30 folders), converted once with a
report (the records' checksums are SHA-256) and once without (XXH3-128). The commands take
turns in every round, from a warm page cache; the figure is the median of the runs and the
ratio to sha256sum -c's.

usage: check_bench.py MAKE_SAMPLES DATA_FOLDER ILEAF2PNM [--runs N]
"""
import argparse
import os
import pathlib
import platform
import statistics
import subprocess
import time

from batch_bench import make_small_tree


def seconds(command, cwd):
    start = time.perf_counter()
    status = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    if status != 0:
        raise SystemExit(f"{command} failed: {status}")
    return time.perf_counter() - start


def cpu_name():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("make_samples")
    parser.add_argument("data")
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    data = pathlib.Path(args.data).resolve()
    small = data / "small"
    make_small_tree(args.make_samples, small / "src")
    program = os.path.abspath(args.program)
    for folder, extra in (("checked-sha256", ["--report", "checked-sha256.jsonl"]),
                          ("checked-xxh128", [])):
        if not (small / folder).exists():
            subprocess.run([program, "-r", "--output-dir-mirror", folder, "src"] + extra,
                           cwd=small, check=True, stderr=subprocess.DEVNULL)
    manifest = small / "checked.sha256"
    if not manifest.exists():
        files = subprocess.run(
            "find src checked-sha256 -type f ! -name .ileaf2pnm-sources -print0 | "
            "xargs -0 sha256sum", shell=True, cwd=small, check=True,
            capture_output=True).stdout
        manifest.write_bytes(files)

    commands = {
        "sha256sum -c": ["sha256sum", "-c", "--quiet", manifest.name],
        "--check (SHA-256 records)": [program, "--check", "--quiet", "-r",
                                      "--output-dir-mirror", "checked-sha256", "src"],
        "--check (XXH3 records)": [program, "--check", "--quiet", "-r", "--output-dir-mirror",
                                   "checked-xxh128", "src"],
        "--check --report": [program, "--check", "--quiet", "-r", "--output-dir-mirror",
                             "checked-sha256", "--report", "/dev/null", "src"],
    }
    for command in commands.values():
        seconds(command, small)
    times = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, command in commands.items():
            times[name].append(seconds(command, small))
    base = statistics.median(times["sha256sum -c"])
    print(f"{cpu_name()}, {os.cpu_count()} cores; 3000 inputs and their 3000 outputs; "
          f"median of {args.runs} runs")
    for name, measured in times.items():
        median = statistics.median(measured)
        print(f"  {name:28} {median * 1000:8.1f} ms  {median / base:5.2f}x sha256sum -c "
              f"(min {min(measured) * 1000:.1f}, max {max(measured) * 1000:.1f})")


if __name__ == "__main__":
    main()
