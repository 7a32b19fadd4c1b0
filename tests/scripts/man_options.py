"""Each program's man page lists in OPTIONS the options that its --help
lists, by the same names and with the same value names, each entry's
heading as groff renders it: the help is made from the program's option
table, so this holds the page to the table.  A heading reads as the help
names the option ("-T DIR, --temporary-directory=DIR" for the help's
"-T, --temporary-directory=DIR"), its option names in bold and its value
names in italics, and nothing else: a stray escape or control character
that the source hides shows in the text that groff makes of it.  No page
source holds a control character but the line feed.

    usage: man_options.py MAN_DIR PROGRAM=PATH...

PATH is the program to run with --help; a PROGRAM with an empty PATH
takes no options, and its page has no OPTIONS.  Exits 77 (skipped)
without groff.
"""

import re
import shutil
import subprocess
import sys


def options_of_help(text):
    """The options of a --help, in its order: (letter or "", long name,
    value name or "", the separator of the value, "=" or " ").  An
    option's line starts with spaces and "-"."""
    options = []
    for line in text.splitlines():
        m = re.match(r"\s+(?:-(\w), )?(--[\w-]+)(?:([= ])([A-Z]+))?(?:\s|$)", line)
        if m:
            options.append((m[1] or "", m[2], m[4] or "", m[3] or ""))
    return options


def heading(letter, name, value, separator):
    """The heading of an option's entry on its page, as (text, fonts):
    one font a character, B for bold (the option's names, and the "="
    before a value), I for italics (the value's names), R for the rest."""
    parts = []
    if letter:
        parts += [(f"-{letter}", "B")] + ([(" ", "R"), (value, "I")] if value else []) + [(", ", "R")]
    parts.append((name + ("=" if separator == "=" else ""), "B"))
    if value:
        parts += ([(" ", "R")] if separator == " " else []) + [(value, "I")]
    return "".join(t for t, _ in parts), "".join(f * len(t) for t, f in parts)


def tags_of_page(page):
    """The source lines of the headings of the page's OPTIONS entries: the
    line after each .TP (and .TQ).  The entry "--", the end of the
    options, is no option."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", page, re.M | re.S)
    if not section:
        return []
    tags = re.findall(r"^\.T[PQ]\n(.*)$", section[1], re.M)
    return [t for t in tags if t.strip() not in (r".B \-\-", r"\-\-")]


def render(tags):
    """Each heading as groff -man renders it to text: (text, fonts), as
    heading() gives them, read from the overstrikes of groff's ASCII
    output (X backspace X for bold, _ backspace X for italics); and what
    groff warned of."""
    source = ".TH X 1\n.nh\n.ad l\n" + "".join(f"{tag}\n.br\n" for tag in tags)
    done = subprocess.run(["groff", "-man", "-Tascii", "-P-c", "-rLL=1000n", "-ww"], input=source.encode("latin-1"), capture_output=True, check=True)
    lines = [line for line in done.stdout.decode("latin-1").splitlines() if line.strip() and "X(1)" not in line]
    headings = []
    for line in lines:
        text, fonts, i = "", "", 0
        line = line.lstrip(" ")
        while i < len(line):
            if i + 2 < len(line) and line[i + 1] == "\b":
                bold, italic, c = line[i] != "_", line[i] == "_", line[i + 2]
                i += 3
                while i + 1 < len(line) and line[i] == "\b":  # bold and underlined: _ \b X \b X
                    bold, i = True, i + 2
                text, fonts = text + c, fonts + ("B" if bold and not italic else "I" if italic else "R")
            else:
                text, fonts, i = text + line[i], fonts + "R", i + 1
        headings.append((text, "".join("R" if t == " " else f for t, f in zip(text, fonts))))
    return headings, done.stderr.decode(errors="replace").strip()


def control_characters(source):
    """The control characters of a page's source, but the line feed, by
    line: [(line, character)]."""
    return [(n, c) for n, line in enumerate(source.split("\n"), 1) for c in line if ord(c) < 0x20 or ord(c) == 0x7F]


def main(man_dir, pairs):
    if shutil.which("groff") is None:
        print("skipped: groff is missing (Debian: groff-base)")
        return 77
    failed = False

    def fail(message):
        nonlocal failed
        print(message, file=sys.stderr)
        failed = True

    for pair in pairs:
        program, _, path = pair.partition("=")
        with open(f"{man_dir}/{program}.1.in", encoding="utf-8") as f:
            source = f.read()
        for line, c in control_characters(source):
            fail(f"{program}.1.in:{line}: the control character {ord(c):#04x}")
        helped = []
        if path:
            text = subprocess.run([path, "--help"], capture_output=True, text=True, check=True).stdout
            helped = [heading(*o) for o in options_of_help(text)]
            if not any(h[0] == "--help" for h in helped):  # it answered --help, whether or not it lists it
                helped.append(heading("", "--help", "", ""))
        tags = tags_of_page(source)
        page, warnings = render(tags)
        if warnings:
            fail(f"{program}(1): groff warns of its OPTIONS' headings: {warnings}")
        for tag, (text, fonts) in zip(tags, page):
            want = next((h for h in helped if h[0] == text), None)
            if want is None:
                fail(f"{program}(1): OPTIONS lists {text!r} (from {tag!r}), which --help does not name so")
            elif want[1] != fonts:
                fail(f"{program}(1): the fonts of {text!r} are {fonts}, not {want[1]} (B bold: the names; I italics: the values)")
        for text, _ in helped:
            if text not in [t for t, _ in page]:
                fail(f"{program}(1): OPTIONS lacks {text!r}, which --help names")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
