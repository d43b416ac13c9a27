"""Containers as archives arrive, read in place with -z: tar of every dialect (v7, ustar, pax,
GNU with a sparse member, bsdtar's), cpio (odc, newc, the old binary form in both byte orders),
ISO 9660 (Rock Ridge, Joliet, neither), zip (deflated, stored), 7z and ar, through gzip,
bzip2, xz, zstd, lzip and compress, nested (a .tar.Z inside an ISO image), and disk images
(ext4, FAT, NTFS, UFS 1; unpartitioned, and in DOS, GPT and Sun labels), made by the real
tools; each one's images converted to the outputs the images give on disk, byte for byte, its
report lines naming CONTAINER#member with the container's checksum. Then hostile containers
built byte by byte: names with '..', absolute ones, links out, a name held twice, a zip bomb,
100,000 tiny members, a member claiming 1 TiB, a stream cut inside a member, a gzip stream
with a bad trailer and one damaged inside, nesting past the limit, a boot sector over
nothing; a rerun, --check, a member changed, a flat folder and a list.

usage: containers_check.py [--threads] ILEAF2PNM EXAMPLES
With --threads, only this: a .tar.gz (inflated a few blocks ahead on a thread of its own) and a
.tar.gz inside a zip, to PNG on four threads (members converted on the workers), against one
thread; for the ThreadSanitizer build.
"""
import gzip
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

THREADS_ONLY = sys.argv[1] == "--threads"
program, examples = os.path.abspath(sys.argv[1 + THREADS_ONLY]), Path(sys.argv[2 + THREADS_ONLY])
failures = 0
# A sanitizer build's quarantine would hold every freed block: memory is measured without it.
ENV = dict(os.environ, LC_ALL="C.UTF-8", ASAN_OPTIONS="quarantine_size_mb=0")
MTIME = 1000000000  # 2001-09-09T01:46:40Z
IMAGES = sorted(examples.glob("*.img"))


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    failures += 0 if condition else 1
    return condition


def run(*args, cwd, given=None):
    """Status, standard error and the largest resident size (KiB) of one ileaf2pnm run."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", program, "--no-progress", *args],
                          cwd=cwd, capture_output=True, env=ENV, input=given)
    lines = done.stderr.decode("utf-8", "replace").splitlines()
    return done.returncode, "\n".join(lines[:-1]), int(lines[-1])


def tool(cwd, *command, given=None):
    subprocess.run(command, cwd=cwd, check=True, input=given, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def report_lines(path):
    return [json.loads(l) for l in Path(path).read_text().splitlines()
            if json.loads(l)["record"] == "file"]


def outputs(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in Path(folder).rglob("*")
            if p.is_file() and not p.name.startswith(".ileaf2pnm")}


def tar_member(t, name, data, **fields):
    info = tarfile.TarInfo(name)
    info.size, info.mtime = len(data), MTIME
    for key, value in fields.items():
        setattr(info, key, value)
    t.addfile(info, io.BytesIO(data) if data else None)


def tar_bytes(members, format=tarfile.GNU_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as t:
        for name, data in members:
            tar_member(t, name, data)
    return buffer.getvalue()


def binary_cpio(members, big_endian):
    """The old binary cpio, in either byte order: 13 16-bit words, the name, the data, each
    padded to an even length."""
    order = ">" if big_endian else "<"
    out = b""
    for name, data in members + [("TRAILER!!!", b"")]:
        encoded = name.encode() + b"\0"
        words = (0o070707, 0, 1, 0o100644 if data else 0, 0, 0, 1, 0, MTIME >> 16,
                 MTIME & 0xFFFF, len(encoded), len(data) >> 16, len(data) & 0xFFFF)
        out += struct.pack(order + "13H", *words) + encoded + b"\0" * (len(encoded) % 2)
        out += data + b"\0" * (len(data) % 2)
    return out


def make_source(work):
    """doc/ with every example (both byte orders, every layout), a sparse image, a text."""
    doc = work / "tree" / "doc"
    doc.mkdir(parents=True)
    for image in IMAGES:
        shutil.copy(image, doc / image.name)
        os.utime(doc / image.name, (MTIME, MTIME))
    (doc / "notes.txt").write_text("not an image\n")
    # 8-bit gray, 256 x 256, its raster all zeros but the last byte: holes for GNU tar --sparse.
    header = (IMAGES[2].read_bytes())[:26]
    sparse = bytearray(header)
    struct.pack_into(">hh", sparse, 18, 256, 256)
    with open(doc / "sparse-gray.img", "wb") as f:
        f.write(sparse)
        f.seek(len(sparse) + 256 * 256 - 1)
        f.write(b"\x01")
    return doc


def disk_image(work, name, make, size="8M"):
    path = work / name
    subprocess.run(["truncate", "-s", size, path], check=True)
    make(path)
    return path


def build_kinds(work, doc):
    """(kind, file) for each container the real tools make of the tree."""
    tree = doc.parent
    kinds = []

    def add(kind, name, *command, cwd=tree):
        tool(cwd, *[str(c).replace("@", str(work / name)) for c in command])
        kinds.append((kind, work / name))

    for dialect in ("v7", "ustar", "pax", "gnu"):
        add(f"GNU tar {dialect}", f"{dialect}.tar", "tar", f"--format={dialect}", "-cf", "@",
            "doc")
    add("GNU tar, sparse member", "sparse.tar", "tar", "--sparse", "-cf", "@", "doc")
    add("bsdtar", "bsd.tar", "bsdtar", "-cf", "@", "doc")
    for form in ("newc", "odc", "bin"):
        names = "\n".join(["doc"] + [f"doc/{p.name}" for p in sorted(doc.iterdir())]) + "\n"
        tool(tree, "sh", "-c", f"cpio -o -H {form} > {work}/{form}.cpio", given=names.encode())
        kinds.append((f"cpio {form}", work / f"{form}.cpio"))
    members = [(f"doc/{p.name}", p.read_bytes()) for p in sorted(doc.iterdir())]
    (work / "big.cpio").write_bytes(binary_cpio(members, True))
    kinds.append(("cpio binary, big-endian", work / "big.cpio"))
    add("ISO 9660, Rock Ridge and Joliet", "rr.iso", "xorriso", "-as", "mkisofs", "-R", "-J",
        "-o", "@", ".")
    add("ISO 9660, Joliet only", "joliet.iso", "xorriso", "-as", "mkisofs", "-J", "-o", "@", ".")
    add("zip, deflated", "deflated.zip", "zip", "-qr", "@", "doc")
    add("zip, stored", "stored.zip", "zip", "-0qr", "@", "doc")
    add("7z", "x.7z", "7z", "a", "-bd", "@", "doc")
    tool(doc, "ar", "rcS", str(work / "x.a"), *sorted(p.name for p in doc.iterdir()))
    kinds.append(("ar", work / "x.a"))
    tool(tree, "tar", "-cf", str(work / "plain.tar"), "doc")
    for filter_name, command, suffix in (("gzip", "gzip", "gz"), ("bzip2", "bzip2", "bz2"),
                                         ("xz", "xz", "xz"), ("zstd", "zstd -q", "zst"),
                                         ("lzip", "lzip", "lz"), ("compress", "compress", "Z")):
        tool(work, "sh", "-c", f"{command} -c plain.tar > plain.tar.{suffix}")
        kinds.append((f"tar through {filter_name}", work / f"plain.tar.{suffix}"))
    # A .tar.Z inside an ISO image: two levels.
    nest = work / "nest"
    (nest / "tapes").mkdir(parents=True)
    shutil.copy(work / "plain.tar.Z", nest / "tapes" / "t1.tar.Z")
    add("a .tar.Z inside an ISO image", "disc.iso", "xorriso", "-as", "mkisofs", "-R", "-o", "@",
        ".", cwd=nest)
    shutil.copy(work / "plain.tar.gz", nest / "tapes" / "t2.tar.gz")
    (nest / "tapes" / "t1.tar.Z").unlink()
    add("a .tar.gz inside a zip file", "tapes.zip", "zip", "-qr", "@", "tapes", cwd=nest)
    # Disk images.
    kinds.append(("ext4", disk_image(work, "ext4.img", lambda p: tool(
        work, "mkfs.ext4", "-q", "-d", str(tree), str(p)))))
    kinds.append(("FAT", disk_image(work, "fat.img", lambda p: (
        tool(work, "mkfs.vfat", str(p)), tool(work, "mcopy", "-s", "-i", str(p), str(doc), "::/"))
    )))

    def ntfs(path):
        tool(work, "mkntfs", "-q", "-F", "-f", str(path))
        for image in sorted(doc.iterdir()):
            tool(work, "ntfscp", str(path), str(image), image.name)
    kinds.append(("NTFS", disk_image(work, "ntfs.img", ntfs)))
    tool(work, "makefs", "-t", "ffs", "-o", "version=1", "-s", "4m", str(work / "ufs1.img"),
         str(tree))
    kinds.append(("UFS 1", work / "ufs1.img"))

    def labelled(label, file_system, start):
        def make(path):
            tool(work, "sfdisk", "-q", str(path),
                 given=f"label: {label}\nstart={start}, size=8192\n".encode())
            tool(work, "dd", f"if={file_system}", f"of={path}", "bs=512", f"seek={start}",
                 "conv=notrunc", "status=none")
        return make
    kinds.append(("ext4 in a DOS label", disk_image(
        work, "dos.img", labelled("dos", work / "ext4.img", 2048), "12M")))
    kinds.append(("FAT in a GPT label", disk_image(
        work, "gpt.img", labelled("gpt", work / "fat.img", 2048), "12M")))

    def sun(path):
        # The Sun label's sector 0 is the boot area ext4 leaves free.
        tool(work, "dd", f"if={work / 'ext4.img'}", f"of={path}", "conv=notrunc", "status=none")
        tool(work, "sfdisk", "-q", str(path), given=b"label: sun\nstart=0, size=8192\n")
    kinds.append(("ext4 in a Sun label", disk_image(work, "sun.img", sun, "12M")))
    return kinds


def check_kinds(work, doc):
    ref = work / "ref"
    status, _, _ = run("-r", "--output-dir-mirror", str(ref), "doc", cwd=doc.parent)
    want = sorted(outputs(ref / "doc").values())
    check(status == 0 and len(want) == len(IMAGES) + 1,
          f"the tree's {len(want)} images converted on disk, for the reference")
    shown = {}
    for kind, path in build_kinds(work, doc):
        out = work / "out" / path.name
        report = work / f"{path.name}.jsonl"
        status, said, _ = run("-z", "--output-dir-mirror", str(out), "--report", str(report),
                              path.name, cwd=work)
        have = outputs(out)
        lines = report_lines(report)
        images = [l for l in lines if l["outcome"] == "converted"]
        container_sum = sha256(path.read_bytes())
        named = all(l["input"].startswith(path.name + "#") and l["container"] == path.name and
                    l["container_sha256"] == container_sum and
                    l["input"].endswith(l["member"]) and l["member_size"] == l["input_size"]
                    for l in images)
        # Where the container keeps names as they were, outputs lie below a folder of its name.
        placed = all(name.startswith(path.name + "/") for name in have)
        check(status == 0 and sorted(have.values()) == want and named and placed,
              f"{kind}: {len(have)} outputs, byte for byte those of the images on disk, below "
              f"{path.name}/; report lines name {images[0]['input'] if images else None} "
              f"with the container's checksum (status {status}{', ' + said if said else ''})")
        shown[kind] = images[0] if images else None
    return shown


def hostile(work):
    image = IMAGES[2].read_bytes()  # gray, big-endian
    other = IMAGES[4].read_bytes()  # mapped, 256 colours
    h = work / "hostile"
    h.mkdir()
    results = {}

    def convert(name, *extra):
        out = h / "out" / name
        report = h / f"{name}.jsonl"
        status, said, kib = run("-z", "--output-dir-mirror", str(out), "--report", str(report),
                                *extra, name, cwd=h)
        return status, said, kib, outputs(out), report_lines(report)

    # Names that would leave the output folder, and links out of the container.
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as t:
        tar_member(t, "../../evil.img", image)
        tar_member(t, "/abs/fine.img", image)
        tar_member(t, "ok/./x//also-fine.img", image)
        tar_member(t, "out.img", b"", type=tarfile.SYMTYPE, linkname="/etc/passwd")
        tar_member(t, "hard.img", b"", type=tarfile.LNKTYPE, linkname="../../etc/passwd")
        tar_member(t, "long/" + "n" * 300 + ".img", image)
        tar_member(t, "/".join(["d" * 200] * 30) + "/deep.img", image)  # past PATH_MAX
        # A NUL inside a pax path: a C string's name ends there.
        tar_member(t, "placeholder.img", image, pax_headers={"path": "nul\0/../../evil.img"})
    (h / "names.tar").write_bytes(buffer.getvalue())
    status, said, baseline, have, lines = convert("names.tar")
    outcome = {l["member"]: l["outcome"] for l in lines}
    outside = [p for p in h.rglob("*") if p.is_file() and "evil" in p.name]
    check(status == 1 and not outside and outcome["../../evil.img"] == "refused" and
          "'..' part" in said and
          set(have) == {"names.tar/abs/fine.pnm", "names.tar/ok/x/also-fine.pnm",
                        "names.tar/nul.pnm"} and
          outcome["out.img"] == outcome["hard.img"] == "not_interleaf" and
          said.count("links there are not followed") == 2 and
          outcome["long/" + "n" * 300 + ".img"] == "refused" and
          outcome["/".join(["d" * 200] * 30) + "/deep.img"] == "refused",
          f"names: '..' refused, nothing written outside, '/abs' and './/' below the "
          f"container, links not followed, an overlong name and path refused, a name "
          f"ended by a NUL ({sorted(have)})")
    results["names"] = said

    # A name held twice: what tar x leaves is the later member.
    (h / "dup.tar").write_bytes(tar_bytes([("doc/fig.img", image), ("doc/fig.img", other),
                                           ("doc/b.img", image)]))
    tool(h, "sh", "-c", "mkdir -p x && tar -xf dup.tar -C x")
    status, said, _, have, lines = convert("dup.tar")
    ref = h / "dupref"
    run("-r", "--output-dir-mirror", str(ref), "doc", cwd=h / "x")
    check(status == 0 and have.get("dup.tar/doc/fig.pnm") == outputs(ref)["doc/fig.pnm"] and [l["outcome"] for l in lines] ==
          ["replaced", "converted", "converted"] and "replaces it, as tar x leaves them" in said,
          "a name held twice: the later member converted, as tar x leaves it; the earlier "
          "'replaced' in the report, said")

    # A zip bomb: 200 MiB of zeros in 200 KiB, beside an image.
    with zipfile.ZipFile(h / "bomb.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("zeros.img", bytes(200 << 20))
        z.writestr("real.img", image)
    status, said, kib, have, lines = convert("bomb.zip")
    # Memory against that of a container of six members (the program's own, its libraries).
    check(status == 0 and list(have) == ["bomb.zip/real.pnm"] and kib - baseline < 8 * 1024,
          f"a zip bomb of 200 MiB in {os.path.getsize(h / 'bomb.zip') >> 10} KiB: passed over, "
          f"its image converted, {(kib - baseline) / 1024:.1f} MiB more than six members take")
    results["bomb"] = kib

    # A nested bomb, as 42.zip is: zips of zips of zips of zips of 64 MiB of zeros, eight
    # each, 11 KB claiming 256 GiB. The fourth level is not opened: said, status 1.
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(8):
            z.writestr(f"zeros{i}.bin", bytes(64 << 20))
    level = inner.getvalue()
    for depth in range(3):
        wrapped = io.BytesIO()
        with zipfile.ZipFile(wrapped, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(8):
                z.writestr(f"l{depth}_{i}.zip", level)
        level = wrapped.getvalue()
    (h / "nested-bomb.zip").write_bytes(level)
    status, said, kib, have, lines = convert("nested-bomb.zip")
    check(status == 1 and not have and len(lines) == 512 and
          all(l["outcome"] == "refused" for l in lines) and kib - baseline < 8 * 1024,
          f"a nested bomb of {len(level) >> 10} KiB claiming 256 GiB: the 512 containers past "
          f"the third level refused, said; {(kib - baseline) / 1024:.1f} MiB more than six "
          f"members take")

    # 100,000 tiny members and five images.
    with tarfile.open(h / "many.tar", "w") as t:
        for i in range(100000):
            tar_member(t, f"d{i // 1000}/n{i}.txt", b"x")
        for i in range(5):
            tar_member(t, f"img{i}.img", image)
    status, said, kib, have, lines = convert("many.tar")
    check(status == 0 and len(have) == 5 and len(lines) == 100005 and kib - baseline < 16 * 1024,
          f"100,000 tiny members and 5 images: 5 outputs, 100,005 report lines, "
          f"{(kib - baseline) / 1024:.1f} MiB more than six members take")
    results["many"] = kib

    # A member claiming 1 TiB (GNU base-256 size) with 700 bytes of an image behind it.
    info = tarfile.TarInfo("huge.img")
    info.size, info.mtime = 1 << 40, MTIME
    (h / "tib.tar").write_bytes(info.tobuf(format=tarfile.GNU_FORMAT) + other[:700])
    status, said, kib, have, lines = convert("tib.tar")
    outcome = [(l["input"], l["outcome"]) for l in lines]
    check(status == 1 and list(have) == ["tib.tar/huge.truncated.pnm"] and
          outcome == [("tib.tar#huge.img", "truncated"), ("tib.tar", "damaged")] and
          kib - baseline < 8 * 1024 and said.count("a damaged container") == 1,
          f"a member claiming 1 TiB over 700 bytes: converted as truncated, the container's "
          f"damage said once, {(kib - baseline) / 1024:.1f} MiB more than six members take")

    # Cut inside a member, plain and gzipped; a bad trailer; damage inside the deflate stream.
    whole = tar_bytes([("a.img", image), ("b.img", other), ("c.img", image)])
    (h / "cut.tar").write_bytes(whole[:512 * 3 + 600])
    packed = gzip.compress(whole, mtime=0)
    (h / "cut.tar.gz").write_bytes(packed[:len(packed) * 2 // 3])
    trailer = bytearray(packed)
    trailer[-6] ^= 0xFF
    (h / "crc.tar.gz").write_bytes(trailer)
    for name, want_outcomes, text in (
            ("cut.tar", ["converted", "truncated", "damaged"],
             "cut inside its second member: the first converted, the second truncated"),
            ("crc.tar.gz", ["converted", "converted", "converted", "damaged"],
             "a gzip trailer whose CRC is wrong (libarchive lets it pass): every member "
             "converted, the damage said")):
        status, said, _, have, lines = convert(name)
        check(status == 1 and [l["outcome"] for l in lines] == want_outcomes and
              said.count("a damaged container") == 1,
              f"{name}, {text}; status 1 ({said.splitlines()[-2] if said else ''})")
        results[name] = said
    # --check over a damaged container: its damage FAILED, once.
    checked = subprocess.run([program, "-z", "--check", "--output-dir-mirror", "out/cut.tar",
                              "cut.tar"], cwd=h, capture_output=True, env=ENV)
    said = checked.stdout.decode()
    check(checked.returncode == 1 and said.count("cut.tar: FAILED (a damaged container") == 1 and
          "cut.tar#a.img: OK" in said,
          f"--check over a damaged container: the member before the damage OK, the damage "
          f"FAILED ({said.splitlines()[-1] if said else ''})")
    # Two gzip members one after the other, as cat of two .gz files makes, the tar across both.
    (h / "two.tar.gz").write_bytes(gzip.compress(whole[:5000], mtime=0) +
                                   gzip.compress(whole[5000:], mtime=0) + bytes(512))
    status, said, _, have, lines = convert("two.tar.gz")
    check(status == 0 and [l["outcome"] for l in lines] == ["converted"] * 3,
          "a tar across two gzip members, zeros after them: every member converted, status 0")
    status, said, _, have, lines = convert("cut.tar.gz")
    check(status == 1 and lines[-1]["outcome"] == "damaged" and
          "gzip stream is cut short" in said and
          all(l["outcome"] in ("converted", "truncated") for l in lines[:-1]),
          f"a .tar.gz cut short: the members before the cut converted, the cut said "
          f"({[l['outcome'] for l in lines]})")

    # Nesting past the limit: a zip in a tar in a tar in a tar.
    level, name = tar_bytes([("deep.img", image)]), "l4.tar"
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as z:
        z.writestr("deep.img", image)
    level, name = inner.getvalue(), "l4.zip"
    for depth in (3, 2, 1):
        level, name = tar_bytes([(name, level), (f"at{depth}.img", image)]), f"l{depth}.tar"
    (h / "nest.tar").write_bytes(level)
    status, said, _, have, lines = convert("nest.tar")
    check(status == 1 and sorted(have) == ["nest.tar/at1.pnm", "nest.tar/l2.tar/at2.pnm",
                                           "nest.tar/l2.tar/l3.tar/at3.pnm"] and
          "nest.tar#l2.tar#l3.tar#l4.zip: a container inside 3 containers" in said,
          "nested 3 deep: the images of each level converted, the fourth level refused, said")

    # A 7z inside a tar can't be read without seeking: said, not a failure of its members.
    tool(h, "sh", "-c", "mkdir -p s && cp dupref/doc/b.pnm s/ && 7z a -bd s.7z s >/dev/null")
    (h / "seven.tar").write_bytes(tar_bytes([("s.7z", (h / "s.7z").read_bytes()),
                                             ("ok.img", image)]))
    status, said, _, have, lines = convert("seven.tar")
    check(status == 1 and list(have) == ["seven.tar/ok.pnm"] and "7z archive inside" in said,
          "a 7z inside a tar: not opened (it needs seeking), said; the rest converted")

    # A boot sector's signature over nothing is a file like any other.
    boot = bytearray(4096)
    boot[510:512] = b"\x55\xaa"
    (h / "boot.bin").write_bytes(boot)
    status, said, _, have, lines = convert("boot.bin")
    check(status == 0 and not have and [l["outcome"] for l in lines] == ["not_interleaf"],
          "a boot sector's signature over no file system: a file that is no image, status 0")
    return results


def reruns(work, doc):
    r = work / "rerun"
    r.mkdir()
    shutil.copytree(doc.parent, r / "tree")
    tool(r / "tree", "tar", "-czf", str(r / "t.tar.gz"), "doc")
    tool(r / "tree", "zip", "-qr", str(r / "t.zip"), "doc")
    args = ["-z", "--output-dir-mirror", "out", "--report", "r.jsonl", "t.tar.gz", "t.zip"]
    first = run(*args, cwd=r)
    second = run(*args, cwd=r)
    lines = report_lines(r / "r.jsonl")
    half = len(lines) // 2
    check(first[0] == 0 and second[0] == 0 and
          {l["outcome"] for l in lines[half:] if l["outcome"] != "not_interleaf"} ==
          {"already_converted"},
          f"a rerun over a .tar.gz and a zip: all {half} members already converted")
    check_out = subprocess.run([program, "-z", "--check", "--output-dir-mirror", "out",
                                "t.tar.gz", "t.zip"], cwd=r, capture_output=True, env=ENV)
    said = check_out.stdout.decode()
    check(check_out.returncode == 0 and said.count(": OK") == 2 * (len(IMAGES) + 1),
          f"--check over the containers: every member OK ({said.splitlines()[-1]})")
    # One member rewritten with another image (its time moved on), the tar made anew.
    target = r / "tree" / "doc" / IMAGES[0].name
    target.write_bytes(IMAGES[3].read_bytes())
    os.utime(target, (MTIME + 60, MTIME + 60))
    tool(r / "tree", "tar", "-czf", str(r / "t.tar.gz"), "doc")
    check_out = subprocess.run([program, "-z", "--check", "--output-dir-mirror", "out",
                                "t.tar.gz", "t.zip"], cwd=r, capture_output=True, env=ENV)
    said = check_out.stdout.decode()
    check(check_out.returncode == 1 and said.count(": FAILED") == 1 and
          f"t.tar.gz#doc/{IMAGES[0].name}: FAILED" in said,
          "--check after a member changed: that member FAILED, the others OK")
    status, said, _ = run(*args, cwd=r)
    third = [l for l in report_lines(r / "r.jsonl")[2 * half:] if l["outcome"] == "converted"]
    check(status == 0 and [l["member"] for l in third] == [f"doc/{IMAGES[0].name}"],
          "the next run converts only the changed member")
    # To PNG the members are converted on the workers: the report's checksums are still theirs.
    status, said, _ = run("--png", "-z", "--output-dir-mirror", "png", "--report", "png.jsonl",
                          "t.tar.gz", cwd=r)
    on_disk = {f"doc/{p.name}": p.read_bytes() for p in (r / "tree" / "doc").iterdir()}
    lines = report_lines(r / "png.jsonl")
    check(status == 0 and len(lines) == len(IMAGES) + 2 and
          all(l["input_size"] == len(on_disk[l["member"]]) and
              l["input_sha256"] == sha256(on_disk[l["member"]]) for l in lines),
          "to PNG, on the workers: each member's report line has its size and checksum, the "
          "images' and the text's")
    # A flat folder and a list name the same members.
    status, said, _ = run("-z", "--output-dir-flat", "flat", "t.zip", cwd=r)
    check(status == 0 and sorted(outputs(r / "flat")) ==
          sorted(p.stem + ".pnm" for p in (r / "tree" / "doc").glob("*.img")),
          "into a flat folder: each member's output by its own name")
    status, said, _ = run("-z", "--output-dir-mirror", "listed", "--files0-from", "-", cwd=r,
                          given=b"t.zip\0")
    check(status == 0 and len(outputs(r / "listed")) == len(IMAGES) + 1,
          "--files0-from naming a container: its members converted")
    # Without -z a container is a file that is no image.
    status, said, _ = run("--output-dir-mirror", "plain", "t.zip", cwd=r)
    check(status == 0 and not outputs(r / "plain"),
          "without -z a container is a file that is no image")


def on_several_threads(work, doc):
    t = work / "threads"
    t.mkdir()
    tool(doc.parent, "tar", "-czf", str(t / "t.tar.gz"), "doc")
    (t / "z").mkdir()
    shutil.copy(t / "t.tar.gz", t / "z" / "inner.tar.gz")
    tool(t, "zip", "-qr", str(t / "z.zip"), "z")
    results = []
    for jobs in ("1", "4"):
        status, said, _ = run("--png", "-j", jobs, "-z", "--output-dir-mirror", f"out{jobs}",
                              "--report", f"r{jobs}.jsonl", "t.tar.gz", "z.zip", cwd=t)
        sums = [(l["input"], l["input_sha256"], l["output_sha256"])
                for l in report_lines(t / f"r{jobs}.jsonl")]
        results.append((status, outputs(t / f"out{jobs}"), sums, said))
    one, four = results
    check(one[0] == four[0] == 0 and one[1] == four[1] and one[2] == four[2] and
          len(one[1]) == 2 * (len(IMAGES) + 1),
          f"to PNG from a .tar.gz and a .tar.gz in a zip: four threads give one thread's "
          f"{len(one[1])} outputs and report checksums ({four[3].splitlines()[-1:]})")


def rgb_image(width, height, seed):
    """A 24-bit big-endian image of random pixels."""
    import random
    head = (b"\x89OPS" + struct.pack(">h", 4) + bytes(12) + struct.pack(">hhh", width, height, 24) +
            b"\0" + struct.pack(">ih", 0, 0))
    return head + random.Random(seed).randbytes(width * height * 3)


def faults(work):
    """A container converted into a full file system, and runs killed at random moments: no
    output under its name but a whole one, and a rerun makes every one."""
    import random
    import signal
    import time

    f = work / "faults"
    f.mkdir()
    # More than a commit group's 256 files: a run killed late has committed some of them.
    images = [(f"doc/p{i:03}.img", rgb_image(64, 48, i)) for i in range(600)]
    (f / "pages.tar").write_bytes(tar_bytes(images))
    tool(f, "sh", "-c", "gzip -c pages.tar > pages.tar.gz")
    (f / "x" / "doc").mkdir(parents=True)
    for name, data in images:
        (f / "x" / name).write_bytes(data)
    run("-r", "--output-dir-mirror", str(f / "ref"), "doc", cwd=f / "x")
    want = {f"pages.tar.gz/{k}": v for k, v in outputs(f / "ref").items()}

    def only_whole(folder):
        have = outputs(folder)
        return all(want.get(k) == v for k, v in have.items()), have

    full = f / "full"
    full.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(full)],
                             capture_output=True).returncode == 0
    if not mounted:
        print("skip a full file system: can't mount a tmpfs here")
    else:
        try:
            status, said, _ = run("-z", "--output-dir-mirror", str(full), "pages.tar.gz", cwd=f)
            whole, have = only_whole(full)
            left = [p.name for p in full.rglob("*") if p.name.startswith(".ileaf2pnm-") and
                    p.name.endswith(".part")]
            check(status == 1 and "No space left on device" in said and whole and
                  0 < len(have) < len(images) and not left,
                  f"into a full file system: status 1, said; the {len(have)} outputs there "
                  f"whole, no temporary file left")
        finally:
            subprocess.run(["umount", str(full)], check=False)
    rng = random.Random(3)
    out = f / "killed"
    cut = []
    # Kills fall anywhere in what a whole run takes.
    started = time.perf_counter()
    run("-z", "--output-dir-mirror", str(f / "timed"), "pages.tar.gz", cwd=f)
    whole_run = time.perf_counter() - started
    # Later and later, till some killed run has left some outputs but not all.
    for attempt in range(12):
        process = subprocess.Popen([program, "--no-progress", "-z", "--output-dir-mirror",
                                    str(out), "pages.tar.gz"], cwd=f, stderr=subprocess.DEVNULL,
                                   env=ENV)
        time.sleep((0.3 + 0.06 * attempt + rng.uniform(0, 0.1)) * whole_run)
        process.send_signal(signal.SIGKILL)
        process.wait()
        whole, have = only_whole(out) if out.exists() else (True, {})
        cut.append(len(have))
        if not whole or sum(1 for n in cut if 0 < n < len(images)) >= 2:
            break
    check(whole and any(0 < n < len(images) for n in cut),
          f"killed {len(cut)} times, later and later: every output under its name whole "
          f"({cut} of {len(images)} there)")
    status, said, _ = run("-z", "--output-dir-mirror", str(out), "pages.tar.gz", cwd=f)
    check(status == 0 and outputs(out) == want,
          f"the rerun after the kills: every output there, byte for byte ({said.splitlines()[-1]})")


def main():
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-test-containers-"))
    try:
        doc = make_source(work)
        if THREADS_ONLY:
            on_several_threads(work, doc)
            return finish()
        shown = check_kinds(work, doc)
        hostile(work)
        reruns(work, doc)
        faults(work)
        on_several_threads(work, doc)
        print("a member's report line of each kind:")
        for kind, line in shown.items():
            if line:
                fields = {k: line[k] for k in ("input", "container", "member", "member_size",
                                               "member_modified", "member_inode") if k in line}
                print(f"  {kind}: {json.dumps(fields)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def finish():
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
