#!/usr/bin/env bash
# The merged report of shards, counted in parallel by contrib/shard-count,
# is byte for byte the report of one wordfreq run over the whole input,
# words with NUL and high bytes included: from one file in parts, from
# several files and from standard input.  A shard or a merge that fails
# leaves nothing on standard output and the exit status non-zero.  Every
# file name is a file, GNU parallel's separators included; the options;
# a missing GNU parallel; the programs beside an installed script; and a
# signal that ends the whole pipeline with no report or temporary file.
#   usage: shard_count_test.sh WORDFREQ WORDFREQ_MERGE SHARD_COUNT
set -euo pipefail
wordfreq=$(realpath "$1")
merge=$(realpath "$2")
shard_count=$(realpath "$3")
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

# Standard input closed: files named are counted all the same, and no
# process of the script is left to hold its output open (timeout ends a
# wait for one); a count of standard input is refused with a message.
timeout 60 "$shard_count" "$dir/input" <&- >"$dir/parts" || fail "closed standard input: files not counted"
cmp "$dir/whole" "$dir/parts" || fail "closed standard input: the report differs"
timeout 60 bash -c '"$1" <&- >"$2" 2>"$3"' sh "$shard_count" "$dir/out" "$dir/err" && fail "closed standard input was read"
test ! -s "$dir/out" || fail "closed standard input gave a report"
grep -qx 'shard-count: standard input: Bad file descriptor' "$dir/err" || fail "closed standard input: $(cat "$dir/err")"

# A report that cannot be written is told as the script's own failure.
"$shard_count" "$dir/input" >/dev/full 2>"$dir/err" && fail "a full disk was not reported"
grep -qx 'shard-count: write error: No space left on device' "$dir/err" || fail "write error: $(cat "$dir/err")"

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

# Every name is a file, whatever its spelling: GNU parallel's separators,
# names that look like options, spaces and a line feed.  The words at the
# files' ends and starts would join if the files were concatenated.
mkdir "$dir/names"
names=(':::' '::::' ':::+' '::::+' '-a' '--help' 'two words' $'line\nfeed')
i=0
for n in "${names[@]}"; do
    printf 'start%d shared\nend%d' $i $i >"$dir/names/$n"
    "$wordfreq" <"$dir/names/$n" >"$dir/names.report.$i"
    i=$((i + 1))
done
"$merge" "$dir"/names.report.* >"$dir/names.expected"
(cd "$dir/names" && "$shard_count" -- "${names[@]}") >"$dir/out"
cmp "$dir/names.expected" "$dir/out" || fail "odd file names, as relative names, are not counted each as a file"
(cd "$dir/names" && "$shard_count" "${names[@]/#/$dir/names/}") >"$dir/out"
cmp "$dir/names.expected" "$dir/out" || fail "odd file names, as absolute names, are not counted each as a file"
for n in "${names[@]}"; do
    (cd "$dir/names" && "$shard_count" -- "$n") >"$dir/out"
    "$wordfreq" <"$dir/names/$n" | cmp - "$dir/out" || fail "the file $n alone is not counted"
done
# The same names for files that are not regular (FIFOs, read whole).
mkdir "$dir/fifos"
for n in "${names[@]}"; do
    mkfifo "$dir/fifos/$n"
    cat "$dir/names/$n" >"$dir/fifos/$n" &
done
(cd "$dir/fifos" && "$shard_count" -- "${names[@]}") >"$dir/out"
wait
cmp "$dir/names.expected" "$dir/out" || fail "odd FIFO names are not counted each as a file"

# Options: --help, -- and an unknown option.
"$shard_count" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -q '^usage: shard-count \[--\] \[FILE\]\.\.\.$' "$dir/out" || fail "--help shows no usage"
test ! -s "$dir/err" || fail "--help wrote on standard error"
status=0
"$shard_count" --frobnicate "$dir/input" >"$dir/out" 2>"$dir/err" || status=$?
[ $status -eq 1 ] || fail "an unknown option gave status $status"
test ! -s "$dir/out" || fail "an unknown option gave a report"
grep -q '^shard-count: unknown option: --frobnicate ' "$dir/err" || fail "no message for an unknown option: $(cat "$dir/err")"

# No GNU parallel: named before anything runs.
mkdir "$dir/nopar"
ln -s "$(command -v bash)" "$dir/nopar/bash"
status=0
PATH=$dir/nopar "$shard_count" "$dir/input" >"$dir/out" 2>"$dir/err" || status=$?
[ $status -eq 1 ] || fail "without GNU parallel the status is $status"
test ! -s "$dir/out" || fail "without GNU parallel there was a report"
[ "$(cat "$dir/err")" = "shard-count: GNU parallel is not installed (Debian: parallel); nothing was counted" ] ||
    fail "without GNU parallel: $(cat "$dir/err")"

# Installed: the programs beside the script come before those on PATH,
# and WORDFREQ still overrides them.
mkdir "$dir/bin" "$dir/decoy"
cp "$shard_count" "$dir/bin/wordfreq-shard-count"
ln -s "$wordfreq" "$dir/bin/wordfreq"
ln -s "$merge" "$dir/bin/wordfreq-merge"
printf '#!/bin/sh\necho decoy >&2\nexit 1\n' >"$dir/decoy/wordfreq"
chmod +x "$dir/decoy/wordfreq"
cp "$dir/decoy/wordfreq" "$dir/decoy/wordfreq-merge"
(unset WORDFREQ WORDFREQ_MERGE && PATH=$dir/decoy:$PATH "$dir/bin/wordfreq-shard-count" "$dir"/part.*) >"$dir/out"
cmp "$dir/whole" "$dir/out" || fail "the installed script does not use the programs beside it"
(unset WORDFREQ_MERGE && WORDFREQ=$dir/decoy/wordfreq "$dir/bin/wordfreq-shard-count" "$dir"/part.* >"$dir/out" 2>"$dir/err") &&
    fail "WORDFREQ does not override the program beside the script"
grep -q '^decoy$' "$dir/err" || fail "WORDFREQ was not run"

# A signal ends the whole pipeline: parallel, the wordfreqs and the merge,
# leaves no report and no temporary file, and ends the script by that
# signal.  The input never ends (standard input, or a FIFO as a file), so
# the signal comes while all of them run.
descendants() {
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 }
        END { for (p in parent) for (q = p; q in parent; q = parent[q]) if (parent[q] == root) { print p; break } }'
}
# interrupt SIGNAL MODE: starts shard-count on endless input, waits until
# wordfreq and wordfreq-merge run under it, sends SIGNAL to the script.
# Whatever fails, the processes it started are ended by their ids.
interrupt() {
    local sig=$1 mode=$2 pid pids='' feeder status=0 tries=0
    mkdir "$dir/tmp"
    rm -f "$dir/endless"
    mkfifo "$dir/endless"
    yes 'the cat and the hat' >"$dir/endless" &
    feeder=$!
    abort() {
        echo "shard-count: $sig, $mode: $*" >&2
        kill -KILL $pid $pids $feeder 2>/dev/null
        exit 1
    }
    set -m  # so that the script gets SIGINT as a foreground job would
    if [ "$mode" = stdin ]; then
        TMPDIR=$dir/tmp "$shard_count" <"$dir/endless" >"$dir/out" 2>"$dir/err" &
    else
        TMPDIR=$dir/tmp "$shard_count" "$dir/endless" "$dir/input" >"$dir/out" 2>"$dir/err" &
    fi
    pid=$!
    set +m
    until pids=$(descendants $pid) && [ -n "$pids" ] &&
        ps -o comm= -p "$(echo $pids | tr ' ' ,)" | grep -qx wordfreq &&
        ps -o comm= -p "$(echo $pids | tr ' ' ,)" | grep -qx wordfreq-merge; do
        tries=$((tries + 1))
        [ $tries -lt 600 ] || abort "the pipeline did not start"
        sleep 0.1
    done
    kill -s "$sig" $pid
    wait $pid || status=$?
    sleep 0.5
    for p in $pids; do
        # (a zombie has ended: its parent, gone, left it to be reaped)
        if ps -o stat=,comm= -p "$p" | grep -qv '^Z'; then
            abort "process $p ($(ps -o args= -p "$p")) outlived the script"
        fi
    done
    kill $feeder 2>/dev/null || true
    wait $feeder || true
    [ $status -eq $((128 + $(kill -l "$sig"))) ] || fail "$sig, $mode: the script ended with status $status"
    test ! -s "$dir/out" || fail "$sig, $mode: a report was written"
    [ -z "$(ls -A "$dir/tmp")" ] || fail "$sig, $mode: temporary files are left: $(ls -A "$dir/tmp")"
    rmdir "$dir/tmp"
}
for sig in TERM HUP INT; do
    interrupt $sig stdin
done
interrupt TERM file
echo "shard-count: the merged reports match one run, every name is a file, a failed shard or merge or a signal leaves no report"
