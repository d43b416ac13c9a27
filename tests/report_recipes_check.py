"""The README's jq recipes over a report, run as the README gives them: a BagIt manifest that
checks every payload file of a bag and only those, a CSV with DROID's columns whose rows are
the files' checksums and formats, and the list of the files whose latest line is a failure.

usage: report_recipes_check.py ILEAF2PNM EXAMPLES README
"""
import csv
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

program, examples, readme = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
failures = 0


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text)
    failures += 0 if condition else 1
    return condition


def recipes():
    """Each recipe: the indented block after its <!-- recipe: NAME --> marker."""
    found = {}
    lines = readme.read_text().splitlines()
    for i, line in enumerate(lines):
        marker = re.match(r"<!-- recipe: (\w+) -->", line)
        if not marker:
            continue
        block = []
        for text in lines[i + 1:]:
            if not text.startswith("    "):
                break
            block.append(text[4:])
        found[marker.group(1)] = "\n".join(block) + "\n"
    return found


def failed_files(recipe, work):
    done = subprocess.run(["bash", "-c", recipe], cwd=work, capture_output=True, text=True)
    check(done.returncode == 0, f"failures: the recipe runs ({done.stderr})")
    return sorted(tuple(line.split("\t")[:2]) for line in done.stdout.splitlines())


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def main():
    found = recipes()
    check(sorted(found) == ["bagit", "droid", "failures"], f"three recipes ({sorted(found)})")
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-test-recipes-"))
    try:
        src = work / "archive"
        (src / "deep").mkdir(parents=True)
        for example in examples.glob("*.img"):
            shutil.copy(example, src / "deep" / example.name)
        shutil.copy(examples / "rgb-be.img", src / "with\nnewline 100%.img")
        (src / "cut.img").write_bytes((examples / "mapped-be-256-colors.img").read_bytes()[:700])
        packed = bytearray((examples / "gray-be-short-tail.img").read_bytes())
        packed[24] = 1
        (src / "packed.img").write_bytes(packed)
        (src / "notes.txt").write_text("not an image\n")
        args = ["-r", "--output-dir-mirror", "converted", "--report", "report.jsonl", "archive"]
        for _ in range(2):
            subprocess.run([program] + args, cwd=work, capture_output=True)
        converted = failed_files(found["failures"], work)
        check(converted == [("refused", "archive/packed.img"), ("truncated", "archive/cut.img")],
              f"failures: after two runs, the files whose latest line failed ({converted})")
        # An output damaged since: the audit's line is its latest, a mismatch.
        damaged = work / "converted/archive/deep/gray-le-long-tail.pnm"
        damaged.write_bytes(damaged.read_bytes()[:-1] + b"\x00")
        subprocess.run([program, "--check"] + args, cwd=work, capture_output=True)

        bag = work / "bag"
        shutil.copytree(work / "converted", bag / "data")
        for record in (bag / "data").rglob(".ileaf2pnm-sources"):
            record.unlink()
        done = subprocess.run(["bash", "-c", found["bagit"]], cwd=work, capture_output=True)
        manifest = {}
        manifest_lines = (bag / "manifest-sha256.txt").read_text().splitlines()
        for line in manifest_lines:
            digest, name = line.split("  ", 1)
            manifest[urllib.parse.unquote(name)] = digest
        payload = {str(p.relative_to(bag)): sha256(p) for p in (bag / "data").rglob("*")
                   if p.is_file()}
        # The damaged output: its latest line (the audit's) has the checksum it holds now.
        check(done.returncode == 0 and manifest == payload and len(payload) == 10 and
              len(manifest_lines) == len(payload),
              f"bagit: the manifest lists every payload file with its checksum, and only those "
              f"({len(manifest)} lines, {len(payload)} files; "
              f"{sorted(set(manifest) ^ set(payload))[:3]})")
        check("data/archive/with%0Anewline 100%25.pnm" in
              (bag / "manifest-sha256.txt").read_text(), "bagit: names percent-encoded")

        done = subprocess.run(["bash", "-c", found["droid"]], cwd=work, capture_output=True)
        with open(work / "droid.csv", newline="") as f:
            rows = list(csv.reader(f))
        header, rows = rows[0], rows[1:]
        check(done.returncode == 0 and header[:5] == ["ID", "PARENT_ID", "URI", "FILE_PATH",
                                                      "NAME"] and
              header[12:16] == ["SHA256_HASH", "FORMAT_COUNT", "PUID", "MIME_TYPE"],
              f"droid: DROID's columns ({header})")
        by_path = {row[3]: dict(zip(header, row)) for row in rows}
        good = True
        for path, row in by_path.items():
            good &= row["SHA256_HASH"] == sha256(work / path) and \
                row["SIZE"] == str((work / path).stat().st_size) and \
                row["NAME"] == path.split("/")[-1]
        image = by_path.get("archive/deep/rgb-be.img", {})
        output = by_path.get("converted/archive/deep/rgb-be.pnm", {})
        text = by_path.get("archive/notes.txt", {})
        check(good and len(rows) == 12 + 10 and
              (image.get("PUID"), image.get("MIME_TYPE"), image.get("FORMAT_NAME"),
               image.get("METHOD"), image.get("EXT")) ==
              ("ileaf/1", "image/x-interleaf", "Interleaf Raster Image", "Signature", "img") and
              (output.get("PUID"), output.get("MIME_TYPE")) == ("fmt/408",
                                                                 "image/x-portable-pixmap") and
              (text.get("PUID"), text.get("FORMAT_COUNT")) == ("", "0"),
              f"droid: a row for each of 12 inputs and 10 outputs, their checksums, sizes and "
              f"formats ({len(rows)} rows)")

        # The audit's lines are the latest now: the damaged output, and the image that never had
        # one; the truncated image's output holds what its line says.
        audited = failed_files(found["failures"], work)
        check(audited == [("mismatch", "archive/deep/gray-le-long-tail.img"),
                          ("mismatch", "archive/packed.img")],
              f"failures: after an audit, its mismatches ({audited})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
