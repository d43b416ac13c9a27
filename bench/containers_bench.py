"""Times converting the images inside containers in place (-z) against unpacking them first:
a 1 GB .tar.gz converted with -z, against `bsdtar -xf` onto the same disk followed by -r over
the tree it made; the same for the uncompressed .tar, and an ISO 9660 image against -r over
the tree it was made of (what reading a container costs beyond reading the files). Also the
bytes each way writes (wchar, every write call's bytes, of the command and its children),
against the outputs' own size: in place, only the outputs are written.

The tree: 280 realistic images (70 each of a 1-bit page 5100 x 6600, a gray photograph
2000 x 2000, a 24-bit photograph 1200 x 1000 and a 256-colour screen 1600 x 1200; about
1 GB) and 100 text files. Every timed command runs from a warm page cache and writes into a
fresh folder; the commands take turns in each round, the figure is the median.

usage: containers_bench.py CONVERTER MAKE_REALISTIC_IMAGE DATA_FOLDER [--runs N]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

KINDS = [("page", 5100, 6600), ("gray-photo", 2000, 2000), ("rgb-photo", 1200, 1000),
         ("mapped-screen", 1600, 1200)]
COPIES = 70


def make_tree(make_image, data):
    src = data / "src"
    if src.exists():
        return src
    for kind, width, height in KINDS:
        folder = src / kind
        folder.mkdir(parents=True)
        first = folder / "page000.img"
        subprocess.run([make_image, kind, str(width), str(height), first], check=True)
        for i in range(1, COPIES):
            shutil.copyfile(first, folder / f"page{i:03}.img")
    notes = src / "notes"
    notes.mkdir()
    for i in range(100):
        (notes / f"note{i:03}.txt").write_text(f"note {i}\n" * 50)
    return src


def make_containers(data):
    if not (data / "tree.tar.gz").exists():
        subprocess.run(["tar", "-cf", "tree.tar", "src"], cwd=data, check=True)
        subprocess.run(["sh", "-c", "gzip -c tree.tar > tree.tar.gz"], cwd=data, check=True)
        subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", "tree.iso", "src"], cwd=data,
                       check=True, capture_output=True)


def written_bytes(command, cwd):
    """Every write call's bytes of the command and its children (their wchar, which a parent
    gathers as it reaps them)."""
    script = '"$@" > /dev/null 2>&1; grep "^wchar:" /proc/$$/io'
    done = subprocess.run(["bash", "-c", script, "bash", *command], cwd=cwd, check=True,
                          capture_output=True, text=True)
    return int(done.stdout.split()[1])


def timed(commands, data, runs):
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, (_, command) in enumerate(commands):
            for left in ("out", "unpacked"):
                shutil.rmtree(data / left, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            status = subprocess.run(command, cwd=data, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
            times[i].append(time.perf_counter() - start)
            if status != 0:
                raise SystemExit(f"{command} failed: {status}")
    return [statistics.median(t) for t in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("converter")
    parser.add_argument("make_image")
    parser.add_argument("data")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    converter = os.path.abspath(args.converter)
    data = pathlib.Path(args.data).resolve()
    data.mkdir(parents=True, exist_ok=True)
    src = make_tree(os.path.abspath(args.make_image), data)
    make_containers(data)
    tree_bytes = sum(p.stat().st_size for p in src.rglob("*") if p.is_file())
    sizes = {name: (data / name).stat().st_size for name in ("tree.tar", "tree.tar.gz", "tree.iso")}
    print(f"tree: {tree_bytes / 1e9:.2f} GB in {sum(1 for _ in src.rglob('*.img'))} images; "
          f"tar {sizes['tree.tar'] / 1e9:.2f} GB, tar.gz {sizes['tree.tar.gz'] / 1e9:.2f} GB, "
          f"ISO {sizes['tree.iso'] / 1e9:.2f} GB")
    in_place = lambda name: [converter, "-z", "--output-dir-mirror", "out", name]
    unpacked = lambda name: ["sh", "-c", f'mkdir unpacked && bsdtar -xf {name} -C unpacked && '
                             f'cd unpacked && "$0" -r --output-dir-mirror ../out src',
                             converter]
    from_tree = [converter, "-r", "--output-dir-mirror", "out", "src"]
    commands = [("-z tree.tar.gz", in_place("tree.tar.gz")),
                ("bsdtar -xf tree.tar.gz, then -r", unpacked("tree.tar.gz")),
                ("-z tree.tar", in_place("tree.tar")),
                ("bsdtar -xf tree.tar, then -r", unpacked("tree.tar")),
                ("-z tree.iso", in_place("tree.iso")),
                ("-r over the tree itself", from_tree)]
    subprocess.run(["cat", "tree.tar", "tree.tar.gz", "tree.iso"], cwd=data,
                   stdout=subprocess.DEVNULL, check=True)
    seconds = timed(commands, data, args.runs)
    out_bytes = {}
    for label, command in commands:
        for left in ("out", "unpacked"):
            shutil.rmtree(data / left, ignore_errors=True)
        out_bytes[label] = written_bytes(command, data)
    outputs = sum(p.stat().st_size for p in (data / "out").rglob("*") if p.is_file())
    print(f"{'command':34} {'seconds':>8} {'vs -r':>6} {'GB written':>11}")
    for (label, _), s in zip(commands, seconds):
        print(f"{label:34} {s:8.2f} {s / seconds[-1]:6.2f} {out_bytes[label] / 1e9:11.2f}")
    print(f"the outputs themselves: {outputs / 1e9:.2f} GB")
    for left in ("out", "unpacked"):
        shutil.rmtree(data / left, ignore_errors=True)


if __name__ == "__main__":
    main()
