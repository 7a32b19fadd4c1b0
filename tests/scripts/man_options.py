"""Each built man page's OPTIONS holds, in its program's --help order,
one entry per option that --help lists, each written in full from it:
its heading as the help names the option ("-T DIR, --temporary-directory=DIR"
for the help's "-T, --temporary-directory=DIR"), the names in bold and
the values in italics, then the option's help as a sentence (its first
letter a capital, a full stop at its end), the value's name in italics
wherever it stands as a word, before whatever the page says past it.
The build writes the entries (man/options.cpp) from the option tables and
the scripts' --help; this holds what it writes to what the programs say,
as groff renders it, so that a stray escape shows in the text.  groff
warns of nothing on a whole page, and no page source holds a control
character but the line feed.

    usage: man_options.py MAN_DIR BUILD_DIR PROGRAM=PATH...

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
    value name or "", the separator of the value, "=" or " ", its help's
    lines joined by spaces).  An option's line starts with up to six
    spaces and "-"; the lines under it indented further are its help."""
    options = []
    for line in text.splitlines():
        m = re.match(r" {1,6}(?:-(\w), )?(--[\w-]+)(?:([= ])([A-Z]+))?(?:  +(.*))?$", line)
        if m:
            options.append([m[1] or "", m[2], m[4] or "", m[3] or "", m[5] or ""])
        elif options and line.startswith("       ") and line.strip():
            options[-1][4] = (options[-1][4] + " " + line.strip()).strip()
        elif options and not line.startswith(" "):
            options.append(None)  # the options' list has ended
    return [tuple(o) for o in options if o]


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


def sentence(help_text, value):
    """The help as the entry's body begins, as (text, fonts): a capital
    first, a full stop last, the value's name in italics as a word."""
    text = help_text[:1].upper() + help_text[1:]
    text += "" if text.endswith(".") else "."
    fonts = ["R"] * len(text)
    for m in re.finditer(rf"(?<![\w]){re.escape(value)}(?![\w])", text) if value else []:
        fonts[m.start() : m.end()] = "I" * len(value)
    return text, "".join(fonts)


def entries_of_page(page):
    """The entries of the page's OPTIONS, as (heading source, body source):
    each .TP's next line, and the lines after it up to the next .TP, .PP
    or the section's end."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", page, re.M | re.S)
    if not section:
        return []
    entries = []
    for chunk in re.split(r"^\.TP\n", section[1], flags=re.M)[1:]:
        lines = chunk.split("\n")
        body = []
        for line in lines[1:]:
            if line.startswith((".PP", ".SH")):
                break
            body.append(line)
        entries.append((lines[0], "\n".join(body)))
    return entries


def render(source):
    """The source as groff -man renders it to text, each paragraph one
    line, as [(text, fonts)] (fonts as heading() gives them) read from the
    overstrikes of groff's text output (X backspace X for bold, _
    backspace X for italics); and what groff warned of."""
    done = subprocess.run(
        ["groff", "-k", "-man", "-Tutf8", "-P-c", "-rLL=10000n", "-ww"],
        input=(".TH X 1\n.nh\n.ad l\n" + source).encode(),
        capture_output=True,
        check=True,
    )
    lines = [line for line in done.stdout.decode().splitlines() if line.strip() and "X(1)" not in line]
    rendered = []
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
        rendered.append((text, "".join("R" if t == " " else f for t, f in zip(text, fonts))))
    return rendered, done.stderr.decode(errors="replace").strip()


def control_characters(source):
    """The control characters of a page's source, but the line feed, by
    line: [(line, character)]."""
    return [(n, c) for n, line in enumerate(source.split("\n"), 1) for c in line if ord(c) < 0x20 or ord(c) == 0x7F]


def main(man_dir, build_dir, pairs):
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
            for line, c in control_characters(f.read()):
                fail(f"{program}.1.in:{line}: the control character {ord(c):#04x}")
        with open(f"{build_dir}/{program}.1", encoding="utf-8") as f:
            page = f.read()
        warnings = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z"], input=page.encode(), capture_output=True).stderr.decode().strip()
        if warnings:
            fail(f"{program}(1): groff warns: {warnings}")
        helped = []
        if path:
            text = subprocess.run([path, "--help"], capture_output=True, text=True, check=True).stdout
            helped = options_of_help(text)
            if not any(o[1] == "--help" for o in helped):  # it answered --help, whether or not it lists it
                helped.append(("", "--help", "", "", "display this help and exit"))
        entries = entries_of_page(page)
        if len(entries) != len(helped):
            fail(f"{program}(1): OPTIONS has {len(entries)} entries, --help lists {len(helped)} options")
        for (tag, body), option in zip(entries, helped):
            (text, fonts), *_ = render(f"{tag}\n")[0] or [("", "")]
            want = heading(*option[:4])
            if (text, fonts) != want:
                fail(f"{program}(1): an entry's heading is {text!r} ({fonts}), not {want[0]!r} ({want[1]}) as --help names it")
                continue
            paragraphs, _ = render(f"{body}\n")
            said, said_fonts = paragraphs[0] if paragraphs else ("", "")
            help_text, help_fonts = sentence(option[4], option[2])
            if not said.startswith(help_text):
                fail(f"{program}(1): {text} says {said[:len(help_text) + 20]!r}, not first its help, {help_text!r}")
            elif said_fonts[: len(help_fonts)] != help_fonts:
                fail(f"{program}(1): {text}'s help is in the fonts {said_fonts[:len(help_fonts)]}, not {help_fonts} (I italics: the value)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
