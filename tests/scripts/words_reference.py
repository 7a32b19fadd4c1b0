"""The words of a text as --words counts them, made another way: the
whole text, not token by token, cut by ICU's word break iterator of the
root locale through Python's binding of ICU (Debian's python3-icu), the
word-like segments kept (ICU's rule status from 100, a number, to 500,
past the ideographs).  Bytes outside UTF-8 end a word and belong to
none: the text is cut into runs of well-formed UTF-8 (Unicode's table
3-7, written out below as a pattern) and each run is cut whole.

White space is inside the runs here, where --words never gives ICU any.
The two differ for one character only: U+16FE4 KHITAN SMALL SCRIPT
FILLER after white space, which ICU makes a word of together with the
white space (tests/units/segment_test.cpp, WB4AfterWhiteSpace); texts
compared with this one must not hold it.

    words(data: bytes) -> Counter of bytes
"""

import re
from collections import Counter

import icu

WELL_FORMED = re.compile(
    rb"(?:[\x00-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}"
    rb"|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2})+")


def words(data):
    iterator = icu.BreakIterator.createWordInstance(icu.Locale.getRoot())
    counts = Counter()
    for run in WELL_FORMED.finditer(data):
        text = icu.UnicodeString(run.group().decode("utf-8"))
        iterator.setText(text)
        start = iterator.first()
        for end in iterator:
            if 100 <= iterator.getRuleStatus() < 500:
                counts[str(text[start:end]).encode("utf-8")] += 1
            start = end
    return counts
