#!/usr/bin/env bash
# The merged report of shards, counted in parallel by contrib/shard-count,
# is byte for byte the report of one wordfreq run over the whole input,
# words with NUL and high bytes included: from one file in parts, from
# several files and from standard input, files of /proc (size 0, with
# content) included.  A shard or a merge that fails leaves nothing on
# standard output and the exit status non-zero; so does a file that cannot
# be opened, named with the system's reason, or a directory as standard
# input.  A reader that goes away ends the script by SIGPIPE, quietly.
# SHARD_SIZE's forms, and those refused.  Every file name is a file, GNU
# parallel's separators included; the options; a missing GNU parallel;
# the programs beside an installed script; and a signal that ends the
# whole pipeline with no report or temporary file.  Compressed data, told
# by its bytes as wordfreq-parallel -z tells it: counted as it is with a
# warning, or decompressed with -z, from files, FIFOs and standard input.
#   usage: shard_count_test.sh WORDFREQ WORDFREQ_MERGE SHARD_COUNT WORDFREQ_PARALLEL
set -euo pipefail
wordfreq=$(realpath "$1")
merge=$(realpath "$2")
shard_count=$(realpath "$3")
wordfreq_parallel=$(realpath "$4")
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

# Compressed data, each format made by its own program (where it is
# installed and wordfreq-parallel decompresses it), in a file named .txt:
# without -z counted as it is, with a warning that names it as
# wordfreq-parallel's does; with -z decompressed, from a file beside a
# plain one, a FIFO, standard input from a file, a pipe, and part-way into
# a file (told by its bytes from there).  Text that begins like a format
# is text, with no warning; data that ends within a magic number is the
# format's, cut short.
export WORDFREQ_PARALLEL=$wordfreq_parallel
# expect REPORT MESSAGES COMMAND...: COMMAND succeeds, writes REPORT (a
# file) and exactly MESSAGES on standard error.
expect() {
    local report=$1 messages=$2
    shift 2
    "$@" >"$dir/out" 2>"$dir/err" || fail "$*: failed: $(cat "$dir/err")"
    cmp "$report" "$dir/out" || fail "$*: the report differs"
    [ "$(cat "$dir/err")" = "$messages" ] || fail "$*: the messages differ: $(cat "$dir/err")"
}
"$wordfreq" <"$dir/part.aa" >"$dir/first-part.report"
printf '%0100d\n' 0 >"$dir/prefix"
for tool in "gzip gzip -c" "zstd zstd -q -c" "zstd pzstd -q -c" "xz xz -c" "bzip2 bzip2 -c"; do
    read -r format program options <<<"$tool"
    command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; continue; }
    # shellcheck disable=SC2086
    "$program" $options <"$dir/input" >"$dir/packed.txt"
    refusal=$("$wordfreq_parallel" -z "$dir/packed.txt" 2>&1 >/dev/null || true)
    if [[ $refusal == *'this build has no'* ]]; then
        echo "skipped: this wordfreq-parallel has no $format decompression"
        continue
    fi
    "$wordfreq" <"$dir/packed.txt" >"$dir/as-is"
    warning="shard-count: $dir/packed.txt: warning: $format data, counted as it is (-z decompresses it)"
    expect "$dir/as-is" "$warning" "$shard_count" "$dir/packed.txt"
    expect "$dir/as-is" "shard-count: standard input: warning: $format data, counted as it is (-z decompresses it)" \
        "$shard_count" <"$dir/packed.txt"
    expect "$dir/whole" "" "$shard_count" -z "$dir/packed.txt"
    "$merge" "$dir/whole" "$dir/first-part.report" >"$dir/with-part"
    expect "$dir/with-part" "" "$shard_count" --decompress "$dir/part.aa" "$dir/packed.txt"
    expect "$dir/whole" "" "$shard_count" -z <"$dir/packed.txt"
    # shellcheck disable=SC2016
    expect "$dir/whole" "" bash -c 'cat "$1" | "$2" -z' sh "$dir/packed.txt" "$shard_count"
    cat "$dir/prefix" "$dir/packed.txt" >"$dir/after-prefix"
    # shellcheck disable=SC2016
    expect "$dir/whole" "" bash -c '{ head -c "$1" >/dev/null; "$2" -z; } <"$3"' sh "$(wc -c <"$dir/prefix")" "$shard_count" "$dir/after-prefix"
    rm -f "$dir/fifo"
    mkfifo "$dir/fifo"
    cat "$dir/packed.txt" >"$dir/fifo" &
    expect "$dir/whole" "" "$shard_count" -z "$dir/fifo"
    wait
done
for text in 'BZh91 is a word' $'\x1f only' $'\x28\xb5 x' $'P*M\x17 x'; do
    printf '%s\n' "$text" >"$dir/looks"
    "$wordfreq" <"$dir/looks" >"$dir/looks.report"
    expect "$dir/looks.report" "" "$shard_count" "$dir/looks"
    expect "$dir/looks.report" "" "$shard_count" -z "$dir/looks"
    expect "$dir/looks.report" "" "$shard_count" -z <"$dir/looks"
done
# Data that ends within a format's magic number, as the start of a
# compressed file cut short, is that format's: under -z it is refused as
# wordfreq-parallel -z refuses it, truncated, from a file and from standard
# input; without -z it is counted as it is, with no warning.
for cut in B 'BZh91AY&' $'\x1f' $'\x28\xb5\x2f' $'\x5a\x2a\x4d' $'\xfd7zX'; do
    printf '%s' "$cut" >"$dir/cut"
    "$wordfreq" <"$dir/cut" >"$dir/cut.report"
    expect "$dir/cut.report" "" "$shard_count" "$dir/cut"
    expect "$dir/cut.report" "" "$shard_count" <"$dir/cut"
    for named in "$dir/cut" ""; do  # a file; standard input
        if "$shard_count" -z ${named:+"$named"} <"$dir/cut" >"$dir/out" 2>"$dir/err"; then
            fail "-z ${named:-<}, ending within a magic number: counted"
        fi
        test ! -s "$dir/out" || fail "-z ${named:-<}, ending within a magic number: a report was written"
        grep -q "^wordfreq-parallel: ${named:--}: truncated [a-z0-9]* data\$" "$dir/err" ||
            fail "-z ${named:-<}: not told truncated: $(cat "$dir/err")"
    done
done

"$shard_count" </dev/null >"$dir/empty"
test ! -s "$dir/empty" || fail "empty input gave a report"
: >"$dir/nothing"
"$shard_count" "$dir/nothing" >"$dir/empty"
test ! -s "$dir/empty" || fail "an empty file gave a report"

# Files whose size says 0 though they have content, as those of /proc, are
# read to their end: alone, beside an ordinary file, and beside an empty
# file and another file in parts.  The report is the merge of one report
# per file.  (/proc/version and /proc/filesystems stay the same while the
# test runs; /proc/cpuinfo may not, its MHz.)
# streams FILE...: shard-count counts each FILE as wordfreq reads it.
streams() {
    local f i=0
    rm -f "$dir"/stream.*
    for f in "$@"; do
        "$wordfreq" <"$f" >"$dir/stream.$i"
        i=$((i + 1))
    done
    "$merge" "$dir"/stream.* >"$dir/streams"
    test -s "$dir/streams" || fail "$*: nothing to count"
    "$shard_count" "$@" >"$dir/out" || fail "$*: failed"
    cmp "$dir/streams" "$dir/out" || fail "$*: the report differs from one wordfreq run per file"
}
if [ -f /proc/version ] && [ ! -s /proc/version ] && [ -n "$(head -c 1 /proc/version)" ]; then
    streams /proc/version
    streams /proc/filesystems "$dir/input"
    streams "$dir/nothing" /proc/version "$dir"/part.* /proc/filesystems
else
    echo "skipped: no file of /proc says 0 and has content here"
fi

# Standard input closed: files named are counted all the same, and no
# process of the script is left to hold its output open (timeout ends a
# wait for one); a count of standard input is refused with a message.
timeout 60 "$shard_count" "$dir/input" <&- >"$dir/parts" || fail "closed standard input: files not counted"
cmp "$dir/whole" "$dir/parts" || fail "closed standard input: the report differs"
timeout 60 bash -c '"$1" <&- >"$2" 2>"$3"' sh "$shard_count" "$dir/out" "$dir/err" && fail "closed standard input was read"
test ! -s "$dir/out" || fail "closed standard input gave a report"
grep -qx 'shard-count: standard input: Bad file descriptor' "$dir/err" || fail "closed standard input: $(cat "$dir/err")"
# Standard input a directory: refused, as wordfreq refuses it.
status=0
"$shard_count" <"$dir" >"$dir/out" 2>"$dir/err" || status=$?
[ $status -eq 1 ] || fail "a directory as standard input gave status $status"
test ! -s "$dir/out" || fail "a directory as standard input gave a report"
[ "$(cat "$dir/err")" = 'shard-count: standard input: Is a directory' ] || fail "a directory as standard input: $(cat "$dir/err")"

# A report that cannot be written is told as the script's own failure.
"$shard_count" "$dir/input" >/dev/full 2>"$dir/err" && fail "a full disk was not reported"
grep -qx 'shard-count: write error: No space left on device' "$dir/err" || fail "write error: $(cat "$dir/err")"
# A reader that goes away (head, after one line of a report larger than a
# pipe holds) ends the script by SIGPIPE, with no message, as any filter,
# and no temporary file is left.  Where SIGPIPE is ignored, the write
# fails with EPIPE, told as a write error.
seq 1 200000 >"$dir/numbers"
"$wordfreq" <"$dir/numbers" >"$dir/numbers.report"
head -n 1 "$dir/numbers.report" >"$dir/first"
mkdir "$dir/tmp"
# (env gives the script SIGPIPE's default action, should the caller of
# this test ignore it.)
default_pipe=(env)
if env --default-signal=PIPE true 2>/dev/null; then
    default_pipe=(env --default-signal=PIPE)
fi
# shellcheck disable=SC2016
statuses=$(TMPDIR=$dir/tmp bash -c '"${@:3}" 2>"$1" | head -n 1 >"$2"; echo "${PIPESTATUS[*]}"' \
    sh "$dir/err" "$dir/out" "${default_pipe[@]}" "$shard_count" "$dir/numbers")
[ "$statuses" = "141 0" ] || fail "a reader gone: the statuses are $statuses, not SIGPIPE's 141 and head's 0"
test ! -s "$dir/err" || fail "a reader gone: $(cat "$dir/err")"
cmp "$dir/first" "$dir/out" || fail "a reader gone: the first line differs"
[ -z "$(ls -A "$dir/tmp")" ] || fail "a reader gone: temporary files are left: $(ls -A "$dir/tmp")"
# shellcheck disable=SC2016
statuses=$(TMPDIR=$dir/tmp bash -c 'trap "" PIPE; "$1" "$2" 2>"$3" | head -n 1 >/dev/null; echo "${PIPESTATUS[*]}"' \
    sh "$shard_count" "$dir/numbers" "$dir/err")
[ "$statuses" = "1 0" ] || fail "SIGPIPE ignored: the statuses are $statuses"
[ "$(cat "$dir/err")" = 'shard-count: write error: Broken pipe' ] || fail "SIGPIPE ignored: $(cat "$dir/err")"
[ -z "$(ls -A "$dir/tmp")" ] || fail "SIGPIPE ignored: temporary files are left: $(ls -A "$dir/tmp")"
rmdir "$dir/tmp"

# All or nothing: one shard is a directory, which wordfreq cannot read.
if "$shard_count" "$dir"/part.* / >"$dir/out" 2>"$dir/err"; then
    fail "a failed shard was not reported"
fi
test ! -s "$dir/out" || fail "a failed shard left a partial report"
grep -q '^wordfreq: read error: Is a directory$' "$dir/err" || fail "the shard's message is missing: $(cat "$dir/err")"

# The same for the shards of one file: a wordfreq that fails on one part.
# (Its copy of the part is kept in $dir, which goes with the test: a shard
# that GNU parallel ends when another fails may leave its copy behind.)
cat >"$dir/flaky" <<FLAKY
#!/usr/bin/env bash
set -e
tmp=\$(mktemp "$dir/flaky.XXXXXX")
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

# A file that cannot be opened is named with the system's reason, alone on
# standard error, before anything runs: status 1 and no report.  Files
# that do not exist, or whose path goes through a file; and permissions,
# for real: a file of mode 000 (alone, and after a readable file), a FIFO
# of mode 000 (refused at the start too, not by a job), and a file in a
# directory of mode 000.  Root reads them all, so as root the script runs
# as nobody, on files in a directory of their own that nobody can enter.
# unopened RUNNER EXPECTED FILE...: shard-count, run by RUNNER (a command,
# or "" for this user), refuses the FILEs with the message EXPECTED, and
# leaves no temporary file in $perms/tmp.
unopened() {
    local runner=$1 expected=$2 status=0
    shift 2
    # shellcheck disable=SC2086
    LC_ALL=C TMPDIR=$perms/tmp $runner "$shard_count" "$@" >"$dir/out" 2>"$dir/err" || status=$?
    [ $status -eq 1 ] || fail "$*: status $status"
    test ! -s "$dir/out" || fail "$*: a report was written"
    [ "$(cat "$dir/err")" = "shard-count: $expected" ] || fail "$*: $(cat "$dir/err")"
    [ -z "$(ls -A "$perms/tmp")" ] || fail "$*: temporary files are left: $(ls -A "$perms/tmp")"
}
perms=$(mktemp -d)
trap 'chmod -R u+rwx "$perms"; rm -rf "$dir" "$perms"' EXIT
mkdir "$perms/tmp"
chmod 755 "$perms"
chmod 1777 "$perms/tmp"
unopened "" "$dir/missing: No such file or directory" "$dir/missing"
unopened "" "$dir/missing: No such file or directory" "$dir/input" "$dir/missing"
unopened "" "$dir/input/x: Not a directory" "$dir/input/x"
cp "$dir/part.aa" "$perms/readable"
cp "$dir/part.aa" "$perms/denied"
mkfifo "$perms/fifo"
mkdir "$perms/closed"
cp "$dir/part.aa" "$perms/closed/file"
chmod 644 "$perms/readable"
chmod 000 "$perms/denied" "$perms/fifo" "$perms/closed"
runner=
if [ "$(id -u)" -eq 0 ]; then
    runner="setpriv --reuid=nobody --regid=$(id -g nobody 2>/dev/null || echo none) --clear-groups"
fi
# (Whether the runner can run the programs yet not read the files.)
# shellcheck disable=SC2086
if $runner test -x "$shard_count" -a -r "$shard_count" -a -x "$wordfreq" 2>/dev/null &&
    $runner test -r "$perms/readable" && ! $runner cat "$perms/denied" >/dev/null 2>&1 &&
    ! $runner cat "$perms/closed/file" >/dev/null 2>&1; then
    unopened "$runner" "$perms/denied: Permission denied" "$perms/denied"
    unopened "$runner" "$perms/denied: Permission denied" "$perms/readable" "$perms/denied"
    unopened "$runner" "$perms/fifo: Permission denied" "$perms/fifo"
    unopened "$runner" "$perms/closed/file: Permission denied" "$perms/closed/file"
else
    echo "skipped: no user here that cannot read a file of mode 000 (as root: setpriv, nobody)"
fi
chmod 700 "$perms/closed"
rm -rf "$perms"
trap 'rm -rf "$dir"' EXIT

# SHARD_SIZE: digits, then K, M or G of either case for powers of 1024,
# from 1K; the report is the same for any of them, from a file and from
# standard input.
for size in 1024 1K 1k 0002k 3M 1g; do
    SHARD_SIZE=$size "$shard_count" "$dir/input" >"$dir/out" || fail "SHARD_SIZE=$size failed"
    cmp "$dir/whole" "$dir/out" || fail "SHARD_SIZE=$size: one file in parts differs"
done
SHARD_SIZE=1K "$shard_count" <"$dir/input" >"$dir/out" || fail "SHARD_SIZE=1K on standard input failed"
cmp "$dir/whole" "$dir/out" || fail "SHARD_SIZE=1K: standard input in shards differs"
# k and m are K and M, where GNU parallel's --block takes them for powers
# of 1000: a WORDFREQ that tells the size of each part shows that a file
# is cut at the same places by 1k as by 1024 (and by 1m as by 1048576),
# on lines that GNU parallel itself cuts otherwise by 1000 (10^6).
printf '#!/bin/sh\nwc -c >>"%s/sizes"\n' "$dir" >"$dir/sizer"
chmod +x "$dir/sizer"
awk 'BEGIN { for (i = 0; i < 8; i++) printf "%01009d\n", i }' >"$dir/lines.k"
awk 'BEGIN { for (i = 0; i < 3; i++) printf "%01039999d\n", i }' >"$dir/lines.m"
# parts SIZE FILE [COMMAND...]: the sizes of the parts that COMMAND (by
# default, shard-count with SHARD_SIZE) cuts FILE into, in order of size.
parts() {
    local size=$1 file=$2
    shift 2
    rm -f "$dir/sizes"
    if [ $# -eq 0 ]; then
        SHARD_SIZE=$size WORDFREQ=$dir/sizer "$shard_count" "$file" >/dev/null || fail "SHARD_SIZE=$size: no parts"
    else
        "$@" --pipepart --block "$size" "$dir/sizer" :::: "$file" || fail "parallel --block $size: no parts"
    fi
    sort -n "$dir/sizes" | tr '\n' ' '
}
for unit in k:1024:1000 m:1048576:1000000; do
    IFS=: read -r suffix bytes decimal <<<"$unit"
    [ "$(parts "$decimal" "$dir/lines.$suffix" parallel)" != "$(parts "$bytes" "$dir/lines.$suffix" parallel)" ] ||
        fail "the lines of $suffix do not tell $decimal from $bytes"
    for size in "1$suffix" "1${suffix^^}"; do
        [ "$(parts "$size" "$dir/lines.$suffix")" = "$(parts "$bytes" "$dir/lines.$suffix" parallel)" ] ||
            fail "SHARD_SIZE=$size is not $bytes bytes: parts $(parts "$size" "$dir/lines.$suffix")"
    done
done
# Any other value is refused with a message, status 1 and no report,
# before anything runs (a WORDFREQ that leaves a mark would tell it ran;
# it fails, so that a size taken ends the run at its first part): below
# 1K, not digits and a suffix, or too large.
printf '#!/bin/sh\ntouch "%s/ran"\nexit 1\n' "$dir" >"$dir/marker"
chmod +x "$dir/marker"
# refused VALUE REASON [stdin]: SHARD_SIZE=VALUE is refused for REASON
# (below, malformed, large), on $dir/input named as a file, or given as
# standard input with "stdin".
refused() {
    local size=$1 reason=$2 status=0 expected
    shift 2
    case $reason in
    below) expected="below the smallest part, 1K: $size" ;;
    malformed) expected="not a size: $size (digits, then K, M or G for powers of 1024)" ;;
    large) expected="too large: $size" ;;
    esac
    rm -f "$dir/ran"
    if [ $# -eq 0 ]; then
        SHARD_SIZE=$size WORDFREQ=$dir/marker timeout 60 "$shard_count" "$dir/input" >"$dir/out" 2>"$dir/err" || status=$?
    else
        SHARD_SIZE=$size WORDFREQ=$dir/marker timeout 60 "$shard_count" <"$dir/input" >"$dir/out" 2>"$dir/err" || status=$?
    fi
    [ $status -eq 1 ] || fail "SHARD_SIZE='$size': status $status"
    test ! -s "$dir/out" || fail "SHARD_SIZE='$size': a report was written"
    [ "$(cat "$dir/err")" = "shard-count: SHARD_SIZE: $expected" ] || fail "SHARD_SIZE='$size': $(cat "$dir/err")"
    test ! -e "$dir/ran" || fail "SHARD_SIZE='$size': a shard ran"
}
for case in 2:below 1023:below 0:below 0K:below 1.5M:malformed 4KiB:malformed 4kB:malformed -1:malformed \
    ' 4k:malformed' '4k :malformed' 1T:malformed 0x400:malformed k:malformed 4K4:malformed \
    99999999999999999999:large 9999999999G:large; do
    refused "${case%:*}" "${case##*:}"
done
refused 2 below stdin
refused 1.5M malformed stdin
# The sizes that every program takes alike, from the shared table: each
# is taken, or refused as below 1K, too large, or no size, as its bytes
# say.  (SHARD_SIZE empty is the default, so the empty text is left out.)
# A size taken gives the report, and GNU parallel the table's bytes as
# its --block, which a stand-in for parallel first on PATH records.
mkdir "$dir/recorder"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/parallel-args"\nexit 1\n' "$dir" >"$dir/recorder/parallel"
chmod +x "$dir/recorder/parallel"
while IFS= read -r row; do
    size=${row%%$'\t'*} bytes=${row#*$'\t'}
    case $size in '#'* | '') continue ;; esac
    if [ "$bytes" = - ]; then
        refused "$size" malformed
    elif [ ${#bytes} -gt 18 ] || [ "$bytes" -gt $((1 << 62)) ]; then
        refused "$size" large
    elif [ "$bytes" -lt 1024 ]; then
        refused "$size" below
    else
        SHARD_SIZE=$size "$shard_count" "$dir/input" >"$dir/out" || fail "SHARD_SIZE=$size failed"
        cmp "$dir/whole" "$dir/out" || fail "SHARD_SIZE=$size: the report differs"
        rm -f "$dir/parallel-args"
        SHARD_SIZE=$size PATH="$dir/recorder:$PATH" "$shard_count" "$dir/input" >/dev/null 2>&1 || true
        block=$(grep -A1 -x -e --block "$dir/parallel-args" | tail -n 1)
        [ "$block" = "$bytes" ] || fail "SHARD_SIZE=$size: parallel --block $block, not $bytes"
    fi
done <"$(dirname "$0")/../support/sizes.tsv"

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
grep -q '^usage: shard-count \[-z\] \[--\] \[FILE\]\.\.\.$' "$dir/out" || fail "--help shows no usage"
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
# signal: every signal whose default action ends the process (PROF, IO,
# PWR, STKFLT and the real-time ones left the folder behind).  The input
# never ends (standard input, or a FIFO as a file), so the signal comes
# while all of them run.  No core is dumped, by the script or by this.
descendants() {
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 }
        END { for (p in parent) for (q = p; q in parent; q = parent[q]) if (parent[q] == root) { print p; break } }'
}
# interrupt SIGNAL MODE [IGNORED]: starts shard-count on endless input
# (with the signal IGNORED ignored, as nohup starts it), waits until
# wordfreq and wordfreq-merge run under it, sends it IGNORED, which it
# must take no notice of, then SIGNAL, which must end it.  Whatever
# fails, the processes it started are ended by their ids.
interrupt() {
    local sig=$1 mode=$2 ignored=${3:-} pid pids='' feeder status=0 tries=0
    local start=("$shard_count")
    [ -z "$ignored" ] || start=(bash -c "trap '' $ignored && exec \"\$@\"" sh "$shard_count")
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
        TMPDIR=$dir/tmp "${start[@]}" <"$dir/endless" >"$dir/out" 2>"$dir/err" &
    else
        TMPDIR=$dir/tmp "${start[@]}" "$dir/endless" "$dir/input" >"$dir/out" 2>"$dir/err" &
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
    [ -z "$ignored" ] || kill -s "$ignored" $pid
    kill -s "$sig" $pid
    # It ends within 30 s (bash ignores SIGQUIT itself: the script took no
    # notice of it, and ran on).
    tries=0
    while kill -0 $pid 2>/dev/null && [ "$(ps -o stat= -p $pid)" != Z ]; do
        tries=$((tries + 1))
        [ $tries -lt 600 ] || abort "the script did not end"
        sleep 0.05
    done
    wait $pid || status=$?
    # Each process it started is gone within 2 s (a zombie has ended: its
    # parent, gone, left it to be reaped).
    tries=0
    for p in $pids; do
        while ps -o stat=,comm= -p "$p" | grep -qv '^Z'; do
            tries=$((tries + 1))
            [ $tries -lt 40 ] || abort "process $p ($(ps -o args= -p "$p")) outlived the script"
            sleep 0.05
        done
    done
    kill $feeder 2>/dev/null || true
    wait $feeder || true
    [ $status -eq $((128 + $(kill -l "$sig"))) ] || fail "$sig, $mode: the script ended with status $status"
    test ! -s "$dir/out" || fail "$sig, $mode: a report was written"
    [ -z "$(ls -A "$dir/tmp")" ] || fail "$sig, $mode: temporary files are left: $(ls -A "$dir/tmp")"
    rmdir "$dir/tmp"
}
ulimit -c 0
for sig in TERM HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM STKFLT XCPU XFSZ VTALRM PROF IO PWR SYS \
    RTMIN RTMIN+1 RTMAX-1 RTMAX; do
    interrupt $sig stdin
done
interrupt TERM file
interrupt TERM stdin HUP
echo "shard-count: the merged reports match one run, every name is a file, a failed shard or merge, a file not opened, a bad SHARD_SIZE or a signal leaves no report"
