"""The manual page renders without a warning and lists exactly the options --help lists.

usage: man_page_check.py CONVERTER MAN_PAGE
"""
import re
import subprocess
import sys


def help_options(converter):
    text = subprocess.run([converter, "--help"], capture_output=True, text=True,
                          check=True).stdout
    # An option line: indented, options separated by ", ", then two blanks and the text.
    names = set()
    for m in re.finditer(r"^ +(-\S.*?)(?:  |$)", text, re.M):
        names |= set(re.findall(r"--[a-z-]*", m.group(1)))
    return names


def man_options(page):
    text = open(page, encoding="utf-8").read()
    section = text.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    # Each option is a tagged paragraph: .TP, then a line that names it (.B, .BI or .BR),
    # its long forms written \-\-name.
    tags = re.findall(r"^\.TP\n(\.B[IR]? .*)$", section, re.M)
    return {name.replace("\\-", "-") for tag in tags
            for name in re.findall(r"(?:\\-){2}(?:[a-z]|\\-)*", tag)}


def main():
    converter, page = sys.argv[1], sys.argv[2]
    failures = 0
    render = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        print(f"FAIL groff: status {render.returncode}: {render.stderr}")
        failures += 1
    else:
        print("ok   groff -man -ww -z renders without warnings")
    from_help, from_page = help_options(converter), man_options(page)
    if not from_help or from_help != from_page:
        print(f"FAIL options: --help lists {sorted(from_help)}, the page {sorted(from_page)}")
        failures += 1
    else:
        print(f"ok   both list {sorted(from_help)}")
    print(f"{2 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
