#!/usr/bin/env bash
# The merged report of shards, counted in parallel by contrib/shard-count,
# is byte for byte the report of one wordfreq run over the whole input,
# words with NUL and high bytes included.
#   usage: shard_count_test.sh WORDFREQ SHARD_COUNT
set -euo pipefail
wordfreq=$1
shard_count=$2
for tool in parallel gawk; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (Debian: parallel gawk)"
        exit 77
    fi
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for i in $(seq 1 4000); do
    printf 'a\0b caf\xc3\xa9 \xff%d x\r\nThe the\tend. \x80\x01 w%d\v\f\n' $((i % 97)) $((i % 1013))
done >"$dir/input"
printf 'last word without line feed' >>"$dir/input"

"$wordfreq" <"$dir/input" >"$dir/whole"
test -s "$dir/whole"

WORDFREQ=$wordfreq SHARD_SIZE=4k "$shard_count" <"$dir/input" >"$dir/sharded"
cmp "$dir/whole" "$dir/sharded"

split -n l/5 "$dir/input" "$dir/part."
WORDFREQ=$wordfreq "$shard_count" "$dir"/part.* >"$dir/files"
cmp "$dir/whole" "$dir/files"

WORDFREQ=$wordfreq "$shard_count" </dev/null >"$dir/empty"
test ! -s "$dir/empty"
echo "shard-count: the merged reports match one run"
