"""The identification files name every example, in its byte order, and none of the near misses
of the magic number: the DROID signature file (read as DROID reads a BOF byte sequence), the
PRONOM submission (valid against the repository's schema, its test files the examples), Tika's
custom-mimetypes.xml (read as Tika reads magic matches) and the magic(5) entry (through
file(1) itself).

usage: identification_check.py IDENTIFICATION_FOLDER EXAMPLES PRONOM_SCHEMA
"""
import json
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

from interleaf_files import BIG_MAGIC, LITTLE_MAGIC, magic_near_misses

folder, examples, schema_path = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
failures = 0


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text)
    failures += 0 if condition else 1


def samples():
    """(label, bytes, the byte order it is or None): every example, every near miss of the
    magic number on an example's body, and files too short to hold a magic number."""
    body = (examples / "gray-be-short-tail.img").read_bytes()[4:]
    cases = [(e.name, e.read_bytes(), "big" if "-be" in e.name else "little")
             for e in sorted(examples.glob("*.img"))]
    cases += [(f"near miss: {label}", near + body, None) for label, near in magic_near_misses()]
    cases += [("three bytes of the magic", BIG_MAGIC[:3], None), ("empty", b"", None)]
    return cases


def droid():
    ns = {"d": "http://www.nationalarchives.gov.uk/pronom/SignatureFile"}
    root = ET.parse(folder / "interleaf-droid-signature.xml").getroot()
    signatures = {}
    for signature in root.iterfind("d:InternalSignatureCollection/d:InternalSignature", ns):
        sequences = []
        for sequence in signature.iterfind("d:ByteSequence", ns):
            for sub in sequence.iterfind("d:SubSequence", ns):
                sequences.append((sequence.get("Reference"), int(sub.get("SubSeqMinOffset")),
                                  int(sub.get("SubSeqMaxOffset")),
                                  bytes.fromhex(sub.find("d:Sequence", ns).text)))
        signatures[signature.get("ID")] = (sequence.get("Endianness"), sequences)
    formats = root.findall("d:FileFormatCollection/d:FileFormat", ns)
    check(len(formats) == 1 and formats[0].get("PUID") == "ileaf/1" and
          sorted(i.text for i in formats[0].iterfind("d:InternalSignatureID", ns)) ==
          sorted(signatures) and formats[0].get("MIMEType") == "image/x-interleaf",
          "DROID: one format, PUID ileaf/1, image/x-interleaf, with both signatures")

    def matches(data, sequences):
        return all(reference == "BOFoffset" and any(
            data[at:at + len(wanted)] == wanted for at in range(low, high + 1))
            for reference, low, high, wanted in sequences)

    wrong = []
    for label, data, order in samples():
        hits = [endianness for endianness, sequences in signatures.values()
                if matches(data, sequences)]
        if hits != ([f"{order.capitalize()}-endian"] if order else []):
            wrong.append(f"{label}: {hits}")
    check(not wrong, f"DROID: each example by the signature of its byte order, no near miss "
                     f"({', '.join(wrong)})")


def pronom():
    submission = json.loads((folder / "pronom" / "submission.json").read_text())
    import jsonschema
    schema = json.loads(schema_path.read_text())
    # What the National Archives assign on merging, filled by placeholders.
    finished = dict(submission, fileFormatID=0,
                    identifiers=[{"identifierType": "PUID", "identifierText": "fmt/0"}])
    errors = [e.message for e in jsonschema.Draft202012Validator(schema).iter_errors(finished)]
    check(not errors, f"PRONOM: the submission is valid against the repository's schema "
                      f"{errors[:3]}")
    check({"formatName", "formatDescription", "internalSignatures"} <= set(submission) and
          "identifiers" not in submission and "fileFormatID" not in submission,
          "PRONOM: name, description and signatures, no PUID of its own")

    def matches(data, sequence):
        wanted = bytes.fromhex(sequence["byteSequence"])
        assert sequence["positionType"] == "Absolute from BOF"
        return any(data[at:at + len(wanted)] == wanted
                   for at in range(sequence["offset"], sequence["maxOffset"] + 1))

    wrong = []
    for label, data, order in samples():
        hits = [s["byteSequences"][0]["endianness"] for s in submission["internalSignatures"]
                if all(matches(data, b) for b in s["byteSequences"])]
        if hits != ([f"{order.capitalize()}-endian"] if order else []):
            wrong.append(f"{label}: {hits}")
    check(not wrong, f"PRONOM: each example by the signature of its byte order, no near miss "
                     f"({', '.join(wrong)})")
    files = sorted((folder / "pronom" / "files").iterdir())
    check([f.name for f in files] == sorted(e.name for e in examples.glob("*.img")) and
          all(f.read_bytes() == (examples / f.name).read_bytes() for f in files),
          f"PRONOM: the test files are the {len(files)} examples")


def tika():
    root = ET.parse(folder / "tika-custom-mimetypes.xml").getroot()
    types = root.findall("mime-type")
    check(len(types) == 1 and types[0].get("type") == "image/x-interleaf" and
          types[0].find("glob") is None,
          "Tika: image/x-interleaf by content alone (no glob to take disk images)")
    orders = {"big32": ">I", "little32": "<I"}
    import struct

    def matches(data, match):
        offset, kind = int(match.get("offset")), match.get("type")
        if len(data) < offset + 4:
            return None
        value, = struct.unpack(orders[kind], data[offset:offset + 4])
        return kind if value == int(match.get("value"), 16) else None

    wrong = []
    for label, data, order in samples():
        hits = [m for m in (matches(data, match) for match in types[0].iter("match")) if m]
        if hits != ([order + "32"] if order else []):
            wrong.append(f"{label}: {hits}")
    check(not wrong, f"Tika: each example by the match of its byte order, no near miss "
                     f"({', '.join(wrong)})")


def magic():
    magic_file = folder / "interleaf.magic"
    wrong = []
    with tempfile.TemporaryDirectory() as scratch:
        for i, (label, data, order) in enumerate(samples()):
            path = Path(scratch) / f"{i}.img"
            path.write_bytes(data)
            run = lambda *flags: subprocess.run(
                ["file", "-b", *flags, "-m", f"{magic_file}:/usr/share/misc/magic", str(path)],
                capture_output=True, text=True, check=True).stdout.strip()
            mime, described = run("--mime-type"), run()
            want = order is not None
            if (mime == "image/x-interleaf") != want or (
                    want and not described.startswith(f"Interleaf raster image, {order}-endian")):
                wrong.append(f"{label}: {mime}, {described}")
            if want and run("--extension") != "img":
                wrong.append(f"{label}: extension {run('--extension')}")
    check(not wrong, f"magic(5) through file(1): image/x-interleaf and .img for each example, in "
                     f"its byte order, for no near miss ({', '.join(wrong)})")


def main():
    for part in (droid, pronom, tika, magic):
        part()
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
