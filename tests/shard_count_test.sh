#!/usr/bin/env bash
# The merged report of shards, counted in parallel by contrib/shard-count,
# is byte for byte the report of one wordfreq run over the whole input,
# words with NUL and high bytes included: from one file in parts, from
# several files and from standard input.  A shard or a merge that fails
# leaves nothing on standard output and the exit status non-zero.
#   usage: shard_count_test.sh WORDFREQ WORDFREQ_MERGE SHARD_COUNT
set -euo pipefail
wordfreq=$1
merge=$2
shard_count=$3
if ! command -v parallel >/dev/null; then
    echo "skipped: GNU parallel is not installed (Debian: parallel)"
    exit 77
fi
export WORDFREQ=$wordfreq WORDFREQ_MERGE=$merge

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for i in $(seq 1 4000); do
    printf 'a\0b caf\xc3\xa9 \xff%d x\r\nThe the\tend. \x80\x01 w%d\v\f\n' $((i % 97)) $((i % 1013))
done >"$dir/input"
printf 'last word without line feed' >>"$dir/input"

"$wordfreq" <"$dir/input" >"$dir/whole"
test -s "$dir/whole"

fail() {
    echo "shard-count: $*" >&2
    exit 1
}

"$shard_count" "$dir/input" >"$dir/parts"
cmp "$dir/whole" "$dir/parts" || fail "one file in parts differs"
SHARD_SIZE=4k "$shard_count" "$dir/input" >"$dir/parts"
cmp "$dir/whole" "$dir/parts" || fail "one file in 4 KB parts differs"

SHARD_SIZE=4k "$shard_count" <"$dir/input" >"$dir/sharded"
cmp "$dir/whole" "$dir/sharded" || fail "standard input in shards differs"

split -n l/5 "$dir/input" "$dir/part."
"$shard_count" "$dir"/part.* >"$dir/files"
cmp "$dir/whole" "$dir/files" || fail "several files differ"

"$shard_count" </dev/null >"$dir/empty"
test ! -s "$dir/empty" || fail "empty input gave a report"
: >"$dir/nothing"
"$shard_count" "$dir/nothing" >"$dir/empty"
test ! -s "$dir/empty" || fail "an empty file gave a report"

# All or nothing: one shard is a directory, which wordfreq cannot read.
if "$shard_count" "$dir"/part.* / >"$dir/out" 2>"$dir/err"; then
    fail "a failed shard was not reported"
fi
test ! -s "$dir/out" || fail "a failed shard left a partial report"
grep -q '^wordfreq: read error: Is a directory$' "$dir/err" || fail "the shard's message is missing: $(cat "$dir/err")"

# The same for the shards of one file: a wordfreq that fails on one part.
cat >"$dir/flaky" <<FLAKY
#!/usr/bin/env bash
set -e
tmp=\$(mktemp)
trap 'rm -f "\$tmp"' EXIT
cat >"\$tmp"
if grep -q w500 "\$tmp"; then echo "wordfreq: read error: Input/output error" >&2; exit 1; fi
"$wordfreq" <"\$tmp"
FLAKY
chmod +x "$dir/flaky"
for source in file stdin; do
    if [ $source = file ]; then
        WORDFREQ=$dir/flaky SHARD_SIZE=4k "$shard_count" "$dir/input" >"$dir/out" 2>"$dir/err" && fail "$source: no failure"
    else
        WORDFREQ=$dir/flaky SHARD_SIZE=4k "$shard_count" <"$dir/input" >"$dir/out" 2>"$dir/err" && fail "$source: no failure"
    fi
    test ! -s "$dir/out" || fail "$source: a failed shard left a partial report"
    grep -q '^wordfreq: read error: Input/output error$' "$dir/err" || fail "$source: the message is missing"
done
# And if the merge fails: a shard that writes a line that is no report's,
# which wordfreq-merge refuses, and a merge that gives up before reading
# (parallel then ends by SIGPIPE).
printf '#!/bin/sh\nprintf "not a report line\\n"\n' >"$dir/garbled"
printf '#!/bin/sh\necho "wordfreq-merge: out of memory" >&2\nexit 1\n' >"$dir/quitter"
chmod +x "$dir/garbled" "$dir/quitter"
# merge_fails NAME MESSAGE [VAR=VALUE]...: shard-count, run with the
# variables given, fails with the merge's MESSAGE (a grep pattern) and the
# merge's failure told, and writes nothing.
merge_fails() {
    local case=$1 expected=$2
    shift 2
    env "$@" "$shard_count" "$dir/input" >"$dir/out" 2>"$dir/err" && fail "$case: no failure"
    test ! -s "$dir/out" || fail "$case: a failed merge left a report"
    grep -q "$expected" "$dir/err" || fail "$case: the merge's message is missing: $(cat "$dir/err")"
    grep -q '^shard-count: the merge failed; no report is written$' "$dir/err" || fail "$case: the merge's failure is not told"
}
merge_fails garbled '^wordfreq-merge: -:1: ' WORDFREQ="$dir/garbled"
merge_fails quitter '^wordfreq-merge: out of memory$' WORDFREQ_MERGE="$dir/quitter" SHARD_SIZE=1k
echo "shard-count: the merged reports match one run, and a failed shard or merge leaves no report"
