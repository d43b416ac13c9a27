"""The manual page renders without a warning and lists exactly the options --help lists, and
so does the README's table of options.

usage: man_page_check.py CONVERTER MAN_PAGE README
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


def readme_options(readme):
    """The long options of the README's one table of options: its rows' first cells."""
    text = open(readme, encoding="utf-8").read()
    section = text.split("### Usage and options", 1)[1].split("\n#", 1)[0]
    return {name for cell in re.findall(r"^\| (`-.*?) \|", section, re.M)
            for name in re.findall(r"`(--[a-z-]*)", cell)}


def main():
    converter, page, readme = sys.argv[1], sys.argv[2], sys.argv[3]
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
    from_readme = readme_options(readme)
    if from_readme != from_help:
        print(f"FAIL the README's table lists {sorted(from_readme)}; missing "
              f"{sorted(from_help - from_readme)}, not in --help {sorted(from_readme - from_help)}")
        failures += 1
    else:
        print("ok   the README's table of options lists them all")
    print(f"{3 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
