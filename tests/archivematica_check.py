"""The Archivematica commands (integrations/archivematica/fpr.json) run as Archivematica runs
them: each %variable% replaced in the command's text, key by key, as its ReplacementDict does
(str.replace, no quoting), and the result run by bash. Normalization to PNG for every example
and for names that would break a command that trusted them; verification with pngcheck, of
whole, cut and missing derivatives; the event detail line.

usage: archivematica_check.py FPR_JSON ILEAF2PNM EXAMPLES
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

from PIL import Image

fpr_path, program, examples = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
fpr = json.loads(fpr_path.read_text())
commands = {c["description"]: c for c in fpr["commands"]}
env = dict(os.environ, PATH=f"{program.parent}:{os.environ['PATH']}")
failures = 0


def check(condition, text):
    global failures
    print(("ok   " if condition else "FAIL ") + text)
    failures += 0 if condition else 1
    return condition


def replaced(command, values):
    """What Archivematica's ReplacementDict.replace does to a command's text."""
    for key, value in values.items():
        command = command.replace(key, value)
    return command


def normalization_values(path, output_directory):
    """The variables of a normalization, as Archivematica fills them for a file."""
    name, extension = os.path.splitext(os.path.basename(path))
    output_uuid = str(uuid.uuid4())
    return {"%inputFile%": path, "%fileFullName%": path, "%fileName%": name,
            "%fileDirectory%": os.path.dirname(path), "%fileExtension%": extension[1:],
            "%fileExtensionWithDot%": extension, "%fileUUID%": str(uuid.uuid4()),
            "%outputDirectory%": output_directory + "/", "%prefix%": "",
            "%postfix%": "-" + output_uuid, "%outputFileUUID%": output_uuid,
            "%SIPUUID%": str(uuid.uuid4()), "%sharedPath%": "/var/archivematica/sharedDirectory/"}


def run(command, cwd):
    return subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True)


def pixels(path):
    with Image.open(path) as image:
        return image.size, image.convert("RGB").tobytes()


def normalize(purpose, source, work):
    rule = next(r for r in fpr["rules"] if r["purpose"] == purpose)
    command = commands[rule["command"]]
    out_dir = work / f"{purpose}-out"
    out_dir.mkdir(exist_ok=True)
    values = normalization_values(str(source), str(out_dir))
    done = run(replaced(command["command"], values), work)
    derivative = Path(replaced(command["output_location"], values))
    return done, derivative, command


def reference_pnm(work, source):
    """The program's own PNM of the source, as a file Pillow reads."""
    path = work / "reference.pnm"
    path.write_bytes(subprocess.run([program, source], capture_output=True, check=True).stdout)
    return path


def main():
    work = Path(tempfile.mkdtemp(prefix="ileaf2pnm-test-archivematica-"))
    try:
        objects = work / "objects"
        objects.mkdir()
        sources = []
        for example in sorted(examples.glob("*.img")):
            sources.append(objects / example.name)
            shutil.copy(example, sources[-1])
        for hostile in ["figure 1 'draft'.img", 'say "cheese".img', "$(touch INJECTED).img",
                        "`touch INJECTED`.img", "-dash.img", "back\\slash;semi&amp.img"]:
            sources.append(objects / hostile)
            shutil.copy(examples / "rgb-le-with-colormap.img", sources[-1])
        check({r["purpose"] for r in fpr["rules"]} == {"access", "preservation"} and all(
            r["command"] in commands and commands[commands[r["command"]]["verification_command"]]
            ["command_usage"] == "verification" and commands[commands[r["command"]][
                "event_detail_command"]]["command_usage"] == "event_detail"
            for r in fpr["rules"]),
              "rules for access and preservation, each with its verification and event detail")

        verify = commands["Verifying png with pngcheck"]["command"]
        for purpose in ("preservation", "access"):
            wrong = []
            for source in sources:
                done, derivative, command = normalize(purpose, source, work)
                report = [json.loads(raw) for raw in done.stdout.splitlines()]
                kinds = [line["record"] for line in report]
                line = report[1] if kinds == ["run_start", "file", "run_end"] else {}
                if done.returncode != 0 or not derivative.is_file():
                    wrong.append(f"{source.name}: status {done.returncode} {done.stderr[:200]!r}")
                    continue
                if pixels(derivative) != pixels(reference_pnm(work, source)):
                    wrong.append(f"{source.name}: pixels differ from the program's PNM")
                if line.get("output_sha256") != hashlib.sha256(
                        derivative.read_bytes()).hexdigest() or line.get("outcome") != "converted":
                    wrong.append(f"{source.name}: report {line}")
                checked = run(replaced(verify, {"%fileFullName%": str(derivative)}), work)
                if checked.returncode != 0 or checked.stderr:
                    wrong.append(f"{source.name}: verification {checked.returncode} "
                                 f"{checked.stderr[:200]!r}")
            check(not wrong, f"{purpose}: {len(sources)} files normalized to PNG with the "
                             f"program's pixels, a report line on the task's output, verified "
                             f"({'; '.join(wrong)})")
        check(not list(work.rglob("INJECTED")),
              "names with $(...), backquotes, quotes and a leading dash stay names")

        cut = objects / "cut short.img"
        cut.write_bytes((examples / "mapped-be-256-colors.img").read_bytes()[:700])
        done, derivative, _ = normalize("preservation", cut, work)
        check(done.returncode == 1 and not derivative.exists() and b"ended early" in done.stderr,
              "an image cut short: normalization fails with the program's reason, and leaves "
              "no derivative")

        whole = next((work / "preservation-out").glob("rgb-be-*.png"))
        for label, data in (("cut in two", whole.read_bytes()[:len(whole.read_bytes()) // 2]),
                            ("empty", b"")):
            bad = work / f"bad-{label.replace(' ', '-')}.png"
            bad.write_bytes(data)
            checked = run(replaced(verify, {"%fileFullName%": str(bad)}), work)
            check(checked.returncode != 0 and checked.stderr,
                  f"verification of a derivative {label} fails, saying why: "
                  f"{checked.stderr.decode().strip()[:90]}")
        checked = run(replaced(verify, {"%fileFullName%": str(work / "none.png")}), work)
        check(checked.returncode != 0 and b"missing or empty" in checked.stderr,
              "verification of a missing derivative fails")

        detail = run(commands["ileaf2pnm event detail"]["command"], work)
        version = subprocess.run([program, "--version"], capture_output=True, text=True,
                                 check=True).stdout.split()[1]
        check(detail.stdout.decode() == f'program="ileaf2pnm"; version="{version}"' and
              fpr["tool"]["version"] == version,
              f"event detail: {detail.stdout.decode()}, the tool's version in the registry")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0



if __name__ == "__main__":
    sys.exit(main())
