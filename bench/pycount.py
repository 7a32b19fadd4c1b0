"""The Python one-liner, written out: count with collections.Counter over
the whitespace-split bytes of standard input, rank by count then bytes."""
import collections
import sys

counts = collections.Counter(sys.stdin.buffer.read().split())
out = sys.stdout.buffer
for word, n in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
    out.write(b"%s\t%d\n" % (word, n))
