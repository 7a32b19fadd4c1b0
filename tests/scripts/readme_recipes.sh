#!/usr/bin/env bash
# The README's commands, run exactly as the README prints them.  Every
# fenced block of README.md is one here: found by a piece of its text
# (block PIECE: the one block that holds PIECE), run on the fixtures made
# here, and its output, or the files it writes, compared with those
# expected.  A piece that no block holds, or two do, fails the test; so
# does a block that no check here runs, and a command indented outside
# the Quick start, whose two commands .ci/fresh-debian runs.  A block
# that runs a program this machine lacks (python3, GNU parallel, Dask) is
# left out, and the test says which and why, still requiring the block
# and running all the others.  A block whose lines start with "$ " is a
# transcript: those lines are the commands and the others their output.
# The examples of wordfreq(1), wordfreq-merge(1), wordfreq-parallel(1)
# and wordfreq-dask-count(1) are run too.
#   usage: readme_recipes.sh README.md DIR (DIR: the build, which holds
#   wordfreq, wordfreq-merge and wordfreq-parallel)
set -euo pipefail
readme=$(realpath "$1")
build=$(realpath "$2")
source_dir=$(dirname "$readme")
PATH="$build:$PATH"
export PATH

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "readme recipes: $*" >&2
    exit 1
}

# The blocks, each in a file of blocks/ (NNN, and NNN.lang the language
# its fence names).
blocks=$dir/blocks
mkdir "$blocks"
awk -v out="$blocks" '
    fence && /^```$/ { fence = 0; close(file); next }
    fence { print > file; next }
    /^```/ { n++; file = sprintf("%s/%03d", out, n); print substr($0, 4) > (file ".lang"); close(file ".lang"); printf "" > file; fence = 1; next }
    /^## / { quick = ($0 == "## Quick start") }
    /^    / && !quick { print "line " NR " is indented code outside the Quick start: fence it, so that it is run" > "/dev/stderr"; bad = 1 }
    END { exit bad }' "$readme" || fail "$readme has commands that no test runs"

# The fixtures.  book.txt starts with a byte-order mark and has words in
# several cases, UTF-8 letters, punctuation, and words holding " and #
# (a word that starts with " is a quote that csv.reader would run on).
# Concatenated, the files of texts/ would join beta to gamma: a.txt lacks
# its final line feed.  crawl/ and shards/ hold gzip files, one named
# .txt; build is the build, for the install.
mkdir "$dir/work"
cd "$dir/work"
printf '\357\273\277The cat saw the hat.\nTHE "hat" "so #1 | the Caf\303\251 caf\303\251 CAF\303\211\nna\303\257ve the\n' >book.txt
gzip -c book.txt >book.txt.gz
mkdir -p texts/sub crawl/2026 shards/2026
printf 'alpha beta' >texts/a.txt
printf 'gamma alpha\n' >texts/b.txt
printf 'beta' >'texts/c d.txt'
printf 'gamma delta\n' >texts/sub/d.txt
cat texts/*.txt | wordfreq | grep -q '^betagamma	1$' || fail "the fixture texts/ would not join words"
printf 'a b b c\n' | wordfreq >old.tsv
printf 'b c c d\n' | wordfreq >new.tsv
gzip -c texts/a.txt >crawl/a.gz
gzip -c texts/b.txt >crawl/2026/b.txt
gzip -c old.tsv >shards/old.tsv.gz
gzip -c new.tsv >shards/2026/new.tsv.gz
ln -s "$build" build
book=$(wordfreq <book.txt)
top=$'alpha\t2\nbeta\t2\ngamma\t1'
tree=$'alpha\t2\nbeta\t2\ngamma\t2\ndelta\t1'

# block PIECE: the file of the one block that holds PIECE, marked as run.
block() {
    local found=() file
    for file in "$blocks"/[0-9][0-9][0-9]; do
        if grep -qF -- "$1" "$file"; then
            found+=("$file")
        fi
    done
    [ ${#found[@]} -eq 1 ] || fail "${#found[@]} blocks of the README hold '$1', not one"
    touch "${found[0]}.run"
    echo "${found[0]}"
}

left_out=()
# leave_out PIECE WHY: the block that holds PIECE is not run, for WHY.
leave_out() {
    block "$1" >/dev/null
    echo "readme recipes: the block of '$1' left out: $2"
    left_out+=("'$1' ($2)")
}
# have PROGRAM PIECE: whether PROGRAM, which the block of PIECE runs, is
# installed; if not, the block is left out and said to be.  The block
# must name PROGRAM, so that one that no longer needs it is not left out
# for it.
have() {
    command -v "$1" >/dev/null && return 0
    grep -qw -- "$1" "$(block "$2")" || fail "the block of '$2' is left out for $1, which it does not run"
    leave_out "$2" "$1 is not installed"
    return 1
}

# check PIECE EXPECTED: the block of PIECE, run here, writes EXPECTED.
check() {
    local file expected=$2 text got
    file=$(block "$1")
    text=$(cat "$file")
    if grep -q '^\$ ' <<<"$text"; then
        expected=$(grep -v '^\$ ' <<<"$text")
        text=$(grep '^\$ ' <<<"$text" | cut -c3-)
    fi
    if [ "$(cat "$file.lang")" = python ]; then
        got=$("${python:-python3}" -c "$text") || fail "the block of '$1' failed"
    else
        got=$(sh -ec "$text") || fail "the block of '$1' failed"
    fi
    [ "$got" = "$expected" ] || fail "the block of '$1' wrote
$got
instead of
$expected"
}

# each_line PIECE CHECK [SKIP]: each line of the block of PIECE run on its
# own, but those that hold SKIP, then CHECK LINE OUTPUT.
each_line() {
    local file line got
    file=$(block "$1")
    while IFS= read -r line <&3; do
        if [ -n "${3-}" ] && [[ $line == *"$3"* ]]; then
            echo "readme recipes: left out: $line"
            left_out+=("$line")
            continue
        fi
        if [[ $line == *'> '* ]]; then
            rm -f "${line##*> }"
        fi
        got=$(sh -ec "$line" </dev/null) || fail "the README's line failed: $line"
        "$2" "$line" "$got" || fail "the README's line
$line
wrote
$got
$(head -n 20 ./*.tsv 2>/dev/null || true)"
    done 3<"$file"
}
# same FILE TEXT: FILE holds TEXT.
same() {
    [ "$(cat "$1")" = "$2" ]
}

# The opening.
check 'the cat and the hat' ''
check 'wordfreq book.txt < /dev/null' ''

# The install and the uninstall, into a home of the test's own.
installed() {
    case $1 in
    *--install*) [ -x "$HOME/.local/bin/wordfreq" ] && [ "$("$HOME/.local/bin/wordfreq" <book.txt)" = "$book" ] ;;
    *uninstall*) [ ! -e "$HOME/.local/bin/wordfreq" ] && [ ! -e "$HOME/.local/share/doc/wordfreq" ] ;;
    esac
}
mkdir home
HOME=$PWD/home each_line 'cmake --install build' installed

# A file, a pipe.
one_file() {
    case $1 in
    *head*) [ "$2" = "$(head -n 10 <<<"$book")" ] ;;
    *) same book.tsv "$book" ;;
    esac
}
each_line 'wordfreq < book.txt > book.tsv' one_file

# Files, trees, lists of names, compressed files: where this build has no
# gzip decompression, -z's lines are left out.
files() {
    case $1 in
    *crawl*) same crawl.tsv $'alpha\t2\nbeta\t1\ngamma\t1' ;;
    *'texts/*.txt'*) same all.tsv "$top" ;;
    *) same all.tsv "$tree" ;;
    esac
}
gzip_in() {
    printf '%s\n' "$2" | gzip | "$1" -z >/dev/null 2>&1 || echo ' -z '
}
each_line 'wordfreq-parallel -r texts' files "$(gzip_in wordfreq-parallel x)"

# The report options.
check '--min-count=2 --top=50000' $'alpha\t2\nbeta\t2\nthe\t4\ncaf\303\251\t3'
[ "$(head -n 3 book.csv)" = $'word,count\r\nthe,3\r\n"""hat""",1\r' ] || fail "the CSV block wrote $(head -n 3 book.csv)"
[ "$(wc -l <book.csv)" -eq 15 ] || fail "the CSV block wrote $(wc -l <book.csv) lines"

# What a word is: --words, where this build has ICU (a byte-order mark
# and punctuation are no words), then the filters.
if wordfreq-parallel --words /dev/null 2>/dev/null; then
    check '--exclude=stop.txt' $'the\t5\ncaf\303\251\t3\nhat\t2\ncaf\303\251\t3\nhat\t2\nthe\t5\ncaf\303\251\t3\nhat\t2'
else
    leave_out '--exclude=stop.txt' "this build has no ICU"
fi
if have python3 'tr -cs'; then
    check 'tr -cs' $'the\t5\ncaf\t3\nhat\t2\ncat\t1\nna\t1\nsaw\t1\nso\t1\nve\t1\nthe\t5\ncaf\303\251\t3\nhat\t2\ncat\t1\nna\303\257ve\t1\nsaw\t1\nso\t1'
fi

# A report read elsewhere.
if have python3 rpartition; then
    check rpartition "14 words, 16 in all; 'the': 3"
fi

# Reports summed; where wordfreq-merge has no gzip decompression, -z's
# line is left out.
summed() {
    case $1 in
    *shards*) same all.tsv $'b\t3\nc\t3\na\t1\nd\t1' ;;
    *) same both.tsv $'b\t3\nc\t3\na\t1\nd\t1' ;;
    esac
}
each_line 'wordfreq-merge old.tsv new.tsv' summed "$(gzip_in wordfreq-merge $'x\t1')"

# A budget, a split and its merge.
check '--split=3' same
same all.tsv "$top" || fail "the block of '--split=3' counted $(cat all.tsv)"

# More cores, more machines: wordfreq-parallel and, with GNU parallel,
# wordfreq-shard-count, run as installed beside wordfreq.
mkdir bin
ln -s "$source_dir/contrib/shard-count" bin/wordfreq-shard-count
ln -s "$source_dir/contrib/dask-count" bin/wordfreq-dask-count
for program in wordfreq wordfreq-merge wordfreq-parallel; do
    ln -s "$build/$program" bin/
done
cores() {
    case $1 in
    *'> all.tsv') same all.tsv "$top" ;;
    *'> book.tsv') same book.tsv "$book" ;;
    *) false ;;
    esac
}
skip=""
command -v parallel >/dev/null || skip=wordfreq-shard-count
PATH="$PWD/bin:$PATH" each_line 'wordfreq-shard-count book.txt' cores $skip

# The examples of a man page, PAGE(1), taken from its source the same way,
# one command a line.
examples_of() {
    awk '/^\.EE$/ { on = 0 } on { print } /^\.EX$/ { on = 1 }' "$source_dir/man/$1.1.in" |
        sed 's/\\-/-/g; s/\\e/\\/g; s/\\(aq/'"'"'/g'
}

# wordfreq-merge(1)'s shard reports: the README's line.
grep -qxF -- "$(examples_of wordfreq-merge | grep -e '--files0-from')" "$(block 'wordfreq-merge -z --files0-from')" ||
    fail "wordfreq-merge(1)'s shard reports are not the README's"

# wordfreq(1)'s, on the same fixtures: the top ten, several files, the
# words seen once.
examples=$(examples_of wordfreq)
[ "$(wc -l <<<"$examples")" -eq 3 ] || fail "wordfreq(1) has not the three examples checked here"
[ "$(sed -n 1p <<<"$examples" | sh)" = "$(head -n 10 <<<"$book")" ] || fail "wordfreq(1)'s top ten differ"
sed -n 2p <<<"$examples" | sh
[ "$(cat counts.tsv)" = "$top" ] || fail "wordfreq(1)'s several files counted $(cat counts.tsv)"
[ "$(sed -n 3p <<<"$examples" | sh | wc -l)" -eq 13 ] || fail "wordfreq(1)'s words seen once are not the 13"

# wordfreq-parallel(1)'s: a year of logs (a file of another year among
# them), a compressed corpus read from a pipe, compressed files, a tree by
# a list of names and by -r.
examples=$(examples_of wordfreq-parallel)
[ "$(wc -l <<<"$examples")" -eq 5 ] || fail "wordfreq-parallel(1) has not the five examples checked here"
mkdir logs
printf 'GET /a 200\nGET /b 404\n' >logs/2026-01.log
printf 'GET /a 200\n' >logs/2026-02.log
printf 'GET /old 200\n' >logs/2025-12.log
sed -n 1p <<<"$examples" | sh
[ "$(cat year.tsv)" = $'GET\t3\n/a\t2\n200\t2\n/b\t1\n404\t1' ] || fail "wordfreq-parallel(1)'s year of logs counted $(cat year.tsv)"
cp book.txt corpus.txt && gzip corpus.txt
sed -n 2p <<<"$examples" | sh
[ "$(cat corpus.tsv)" = "$(wordfreq <book.txt)" ] || fail "wordfreq-parallel(1)'s compressed corpus differs"
if printf 'x\n' | gzip | wordfreq-parallel -z >/dev/null 2>&1; then
    sed -n 3p <<<"$examples" | sh
    [ "$(cat crawl.tsv)" = $'alpha\t1\nbeta\t1' ] || fail "wordfreq-parallel(1)'s compressed files counted $(cat crawl.tsv)"
fi
mkdir corpus && cp -r texts corpus/
for line in 4 5; do
    rm -f all.tsv
    sed -n ${line}p <<<"$examples" | sh
    [ "$(cat all.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t2\ndelta\t1' ] || fail "wordfreq-parallel(1)'s tree (example $line) counted $(cat all.tsv)"
done

# wordfreq-dask-count(1)'s third and fourth, two local files and a
# compressed file, where Dask is installed; its first two and its Python
# name a cluster of the reader's own.  The README's cluster on 127.0.0.1.
examples=$(examples_of wordfreq-dask-count)
[ "$(wc -l <<<"$examples")" -eq 7 ] || fail "wordfreq-dask-count(1) has not the seven lines of examples checked here"
if /usr/bin/python3 -c 'import dask, distributed, fsspec' 2>/dev/null; then
    printf 'snow snow cold\n' >november.txt
    printf 'snow dark' >december.txt
    PATH="$PWD/bin:$PATH" sh -c "$(sed -n 3p <<<"$examples")"
    [ "$(cat both.tsv)" = $'snow\t3\ncold\t1\ndark\t1' ] || fail "wordfreq-dask-count(1)'s two files counted $(cat both.tsv)"
    gzip -c book.txt >crawl.txt.gz
    PATH="$PWD/bin:$PATH" sh -c "$(sed -n 4p <<<"$examples")"
    [ "$(cat crawl.tsv)" = "$(wordfreq <book.txt)" ] || fail "wordfreq-dask-count(1)'s compressed file differs"
    if have dask 'dask scheduler'; then
        PATH="$PWD/bin:$PATH" check 'dask scheduler' "$top"
    fi
    dask=" and wordfreq-dask-count(1)"
else
    echo "readme recipes: wordfreq-dask-count(1)'s examples left out: Dask is not installed"
    leave_out 'dask scheduler' "Dask is not installed"
    dask=""
fi

# Every block of the README is one of those run here.
for file in "$blocks"/[0-9][0-9][0-9]; do
    [ -e "$file.run" ] || fail "no check here runs the README's block
$(cat "$file")"
done
count=$(find "$blocks" -name '*.run' | wc -l)
echo "readme recipes: the README's $count blocks and the examples of wordfreq(1), wordfreq-merge(1), wordfreq-parallel(1)$dask give the outputs expected"
if [ ${#left_out[@]} -gt 0 ]; then
    list=$(printf ', %s' "${left_out[@]}")
    echo "readme recipes: left out: ${list#, }"
fi
