#!/usr/bin/env bash
# Soak: GIGABYTES (default 10) of text through a pipe from a generator, never
# a file on disk.  The counts must be exact, and the peak memory no higher
# than for the first 100 MB of the same stream.
#   usage: soak.sh WORDFREQ [GIGABYTES]
set -euo pipefail
wordfreq=$1
gigabytes=${2:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# One block of 1 MiB: 2000 distinct words, some long, in a fixed order.
awk 'BEGIN { for (i = 0; n < 1048000; i++) { w = sprintf("w%d%s", i % 2000, i % 13 ? " " : "-a-word-longer-than-an-entry\n"); printf "%s", w; n += length(w) } print "" }' >"$dir/block"
"$wordfreq" <"$dir/block" >"$dir/once"

stream() { for ((i = 0; i < $1; i++)); do cat "$dir/block"; done; }
peak() { stream "$1" | /usr/bin/time -f %M -o "$dir/peak" "$wordfreq" >"$dir/report"; cat "$dir/peak"; }

small=$(peak 100)
blocks=$((gigabytes * 1024))
large=$(peak "$blocks")
awk -F '\t' -v n="$blocks" '{ printf "%s\t%d\n", $1, $2 * n }' "$dir/once" | cmp - "$dir/report"
echo "soak: $gigabytes GiB counted exactly; peak $large KB (100 MiB: $small KB)"
[ "$large" -le $((small + small / 10 + 1024)) ]
