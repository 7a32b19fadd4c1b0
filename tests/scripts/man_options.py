"""Each program's man page lists in OPTIONS the options that its --help
lists, by the same names and with the same value names: the help is made
from the program's option table, so this holds the page to the table.

    usage: man_options.py MAN_DIR PROGRAM=PATH...

PATH is the program to run with --help; a PROGRAM with an empty PATH
takes no options, and its page has no OPTIONS.
"""

import re
import subprocess
import sys


def options_of_help(text):
    """The options of a --help: {long name: value name or ""} and {short
    letter: its long name}.  An option's line starts with spaces and "-"."""
    longs, shorts = {}, {}
    for line in text.splitlines():
        m = re.match(r"\s+(?:-(\w), )?(--[\w-]+)(?:[= ]([A-Z]+))?(?:\s|$)", line)
        if m:
            longs[m[2]] = m[3] or ""
            if m[1]:
                shorts[m[1]] = m[2]
    return longs, shorts


def options_of_page(page):
    """The options that the page's OPTIONS section lists, each as the line
    after a .TP, in the form of options_of_help().  The entry "--", the end
    of the options, is not an option."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", page, re.M | re.S)
    longs, shorts = {}, {}
    if not section:
        return longs, shorts
    for tag in re.findall(r"^\.TP\n(.*)$", section[1], re.M):
        text = re.sub(r"\\f[BIRP]", "", tag).replace("\\-", "-").replace('"', " ")
        text = re.sub(r"^\.\w+\s+", "", text)
        text = re.sub(r"= +", "=", text)
        named = re.findall(r"(?<![\w-])(--[\w-]+)(?:[= ]+([A-Z]+))?", text)
        for name, value in named:
            longs[name] = value
        for letter in re.findall(r"(?<![\w-])-(\w)\b", text):
            shorts[letter] = named[0][0] if named else None
    return longs, shorts


def main(man_dir, pairs):
    failed = False
    for pair in pairs:
        program, _, path = pair.partition("=")
        with open(f"{man_dir}/{program}.1.in", encoding="utf-8") as f:
            page = options_of_page(f.read())
        if path:
            text = subprocess.run([path, "--help"], capture_output=True, text=True, check=True).stdout
            helped = options_of_help(text)
            helped[0].setdefault("--help", "")  # it answered --help, whether or not it lists it
        else:
            helped = ({}, {})
        if page != helped:
            print(f"{program}: the man page's OPTIONS {page} differ from --help's {helped}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
