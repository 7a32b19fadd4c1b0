#!/usr/bin/env bash
# The README's recipes, run exactly as the README prints them: each block
# after a "<!-- recipe: NAME -->" line is taken out of README.md, run on
# the fixtures made here, and its output compared with the one expected.
# A recipe that is missing, marked twice, not known here, or that gives
# another output fails the test.  A recipe that runs a program this
# machine lacks (python3, pandas, sqlite3, gnuplot) is left out, and the test says which
# and why, still requiring its block and running all the others.  The
# examples of wordfreq(1), wordfreq-parallel(1) and wordfreq-dask-count(1)
# are run too.  A block whose lines start with "$ " is a transcript:
# those lines are the commands and the others their output.
#   usage: readme_recipes.sh README.md DIR (DIR holds wordfreq, wordfreq-merge and wordfreq-parallel)
set -euo pipefail
readme=$(realpath "$1")
PATH="$(realpath "$2"):$PATH"
export PATH

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "readme recipes: $*" >&2
    exit 1
}

# The fixtures.  book.txt starts with a byte-order mark and has words in
# several cases, UTF-8 letters, punctuation, and words holding " and #
# (a word that starts with " is a quote that csv.reader would run on).
# Concatenated, the files of texts/ would join beta to gamma: a.txt lacks
# its final line feed.
cd "$dir"
printf '\357\273\277The cat saw the hat.\nTHE "hat" "so #1 | the Caf\303\251 caf\303\251 CAF\303\211\nna\303\257ve the\n' >book.txt
mkdir -p texts/sub
printf 'alpha beta' >texts/a.txt
printf 'gamma alpha\n' >texts/b.txt
printf 'beta' >'texts/c d.txt'
printf 'gamma delta\n' >texts/sub/d.txt
cat texts/*.txt | wordfreq | grep -q '^betagamma	1$' || fail "the fixture texts/ would not join words"
printf 'a b b c\n' | wordfreq >old.tsv
printf 'b c c d\n' | wordfreq >new.tsv

# recipe NAME: the block of the recipe NAME in the README; language NAME:
# the language its fence names.
language() {
    awk -v marker="<!-- recipe: $1 -->" 'found { sub(/^```/, ""); print; exit } $0 == marker { found = 1 }' "$readme"
}
recipe() {
    [ "$(grep -cx "<!-- recipe: $1 -->" "$readme")" -eq 1 ] || fail "recipe $1 is not marked once in the README"
    awk -v marker="<!-- recipe: $1 -->" '
        found == 2 && /^```$/ { exit }
        found == 2 { print; next }
        found == 1 { if (/^```/) { found = 2; next } exit }
        $0 == marker { found = 1 }' "$readme"
}

tested=()
left_out=()
# have PROGRAM NAME: whether PROGRAM, which the recipe NAME runs, is
# installed; if not, the recipe is left out and said to be.  A python
# block runs on python3; any other must name PROGRAM, so that a recipe
# that no longer needs it is not left out for it.
have() {
    local program=$1 name=$2 block
    command -v "$program" >/dev/null && return 0
    block=$(recipe "$name")
    [ -n "$block" ] || fail "recipe $name has no code block after its marker"
    if [ "$program" != python3 ] || [ "$(language "$name")" != python ]; then
        grep -qw -- "$program" <<<"$block" || fail "recipe $name is left out for $program, which it does not run"
    fi
    echo "readme recipes: $name left out: $program is not installed"
    left_out+=("$name ($program)")
    tested+=("$name")
    return 1
}

# check NAME EXPECTED: the recipe NAME, run here, writes EXPECTED.
check() {
    local name=$1 expected=$2 block got
    block=$(recipe "$name")
    [ -n "$block" ] || fail "recipe $name has no code block after its marker"
    if grep -q '^\$ ' <<<"$block"; then
        expected=$(grep -v '^\$ ' <<<"$block")
        block=$(grep '^\$ ' <<<"$block" | cut -c3-)
    fi
    if [ "$(language "$name")" = python ]; then
        got=$("${python:-python3}" -c "$block") || fail "recipe $name failed"
    else
        got=$(sh -c "$block") || fail "recipe $name failed"
    fi
    [ "$got" = "$expected" ] || fail "recipe $name wrote
$got
instead of
$expected"
    tested+=("$name")
}

check first-example ''
check argument-ignored ''
check one-file ''
check several-files ''
[ "$(cat all.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t1' ] || fail "recipe several-files counted $(cat all.tsv)"
check tree ''
[ "$(cat all.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t2\ndelta\t1' ] || fail "recipe tree counted $(cat all.tsv)"
rm all.tsv
check many-files ''
[ "$(cat all.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t2\ndelta\t1' ] || fail "recipe many-files counted $(cat all.tsv)"
# The compressed corpus: gzip files in a tree, one of them named .txt;
# left out where this build has no gzip decompression.
mkdir -p crawl/2026
gzip -c texts/a.txt >crawl/a.gz
gzip -c texts/b.txt >crawl/2026/b.txt
if printf 'x\n' | gzip | wordfreq-parallel -z >/dev/null 2>&1; then
    check compressed ''
    [ "$(cat crawl.tsv)" = $'alpha\t2\nbeta\t1\ngamma\t1' ] || fail "recipe compressed counted $(cat crawl.tsv)"
else
    echo "readme recipes: compressed left out: this wordfreq-parallel has no gzip decompression"
    left_out+=("compressed (gzip decompression)")
    tested+=("compressed")
fi
# Shard reports, gzip'd, in a tree; left out where this build's
# wordfreq-merge has no gzip decompression.
mkdir -p shards/2026
gzip -c old.tsv >shards/old.tsv.gz
gzip -c new.tsv >shards/2026/new.tsv.gz
if printf 'x\t1\n' | gzip | wordfreq-merge -z >/dev/null 2>&1; then
    check merge-shards ''
    [ "$(cat all.tsv)" = $'b\t3\nc\t3\na\t1\nd\t1' ] || fail "recipe merge-shards summed $(cat all.tsv)"
else
    echo "readme recipes: merge-shards left out: this wordfreq-merge has no gzip decompression"
    left_out+=("merge-shards (gzip decompression)")
    tested+=("merge-shards")
fi
check top $'the\t3\n"hat"\t1\n"so\t1\n#1\t1\nCAF\303\211\t1\nCaf\303\251\t1\nTHE\t1\ncaf\303\251\t1\ncat\t1\nhat.\t1'
check one-word $'the\t3'
check join $'a\t1\t0\nb\t2\t1\nc\t1\t2\nd\t0\t1'
# --words, where this build has ICU: a byte-order mark and punctuation
# are no words, "1" is one.
if wordfreq-parallel --words /dev/null 2>/dev/null; then
    check words $'the\t5\ncaf\303\251\t3\nhat\t2'
    check stop-words $'caf\303\251\t3\nhat\t2'
    check words-of-reports $'the\t5\ncaf\303\251\t3\nhat\t2'
else
    for name in words stop-words words-of-reports; do
        [ -n "$(recipe "$name")" ] || fail "recipe $name has no code block after its marker"
        echo "readme recipes: $name left out: this build has no ICU"
        left_out+=("$name (ICU)")
        tested+=("$name")
    done
fi
check ascii-letters $'the\t5\ncaf\t3\nhat\t2\ncat\t1\nna\t1\nsaw\t1\nso\t1\nve\t1'
have python3 utf8-letters && check utf8-letters $'the\t5\ncaf\303\251\t3\nhat\t2\ncat\t1\nna\303\257ve\t1\nsaw\t1\nso\t1'
have python3 strip-bom && check strip-bom $'the\t3\n"hat"\t1\n"so\t1\n#1\t1\nCAF\303\211\t1\nCaf\303\251\t1\nTHE\t1\nThe\t1\ncaf\303\251\t1\ncat\t1\nhat.\t1\nna\303\257ve\t1\nsaw\t1\n|\t1'
have python3 python-bytes && check python-bytes "14 words, 16 in all; 'the': 3"
have python3 python-csv && check python-csv "14 words, 16 in all; 'the': 3"
check budget ''
[ "$(cat all.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t1' ] || fail "recipe budget counted $(cat all.tsv)"
check vocabulary $'alpha\t2\nbeta\t2'
check fold $'the\t4\ncaf\303\251\t3'
check csv ''
[ "$(head -n 3 book.csv)" = $'word,count\r\nthe,3\r\n"""hat""",1\r' ] || fail "recipe csv wrote $(head -n 3 book.csv)"
# The pandas recipes run on the python3 on PATH or on Debian's, whichever
# has pandas.
python=""
for p in python3 /usr/bin/python3; do
    if command -v "$p" >/dev/null && "$p" -c 'import pandas' 2>/dev/null; then
        python=$p
        break
    fi
done
for name in pandas-csv pandas-tsv; do
    if [ -n "$python" ]; then
        python=$python check "$name" "14 words, 16 in all; 'the': 3"
    else
        [ -n "$(recipe "$name")" ] || fail "recipe $name has no code block after its marker"
        echo "readme recipes: $name left out: pandas is not installed"
        left_out+=("$name (pandas)")
        tested+=("$name")
    fi
done
have sqlite3 sqlite-csv && check sqlite-csv '"hat"|1|integer'
have sqlite3 sqlite-tsv && check sqlite-tsv '"hat"|1|integer'
check split same
check rank-data ''
[ "$(cat rank.tsv)" = "$(printf '1\t3\n'; for r in $(seq 2 14); do printf '%d\t1\n' "$r"; done)" ] ||
    fail "recipe rank-data wrote $(cat rank.tsv)"
# The plot, run through a gnuplot that asks the real one afterwards for
# the range it drew: the words seen once, the lowest counts, lie above the
# bottom border of the log scale, not on it.  Where gnuplot is missing,
# the data above is still checked.
if have gnuplot rank-plot; then
    mkdir plot-bin
    printf '#!/bin/sh\nexec "%s" "$@" -e %s\n' "$(command -v gnuplot)" \
        "'set print \"plot-range.txt\"; print GPVAL_DATA_Y_MIN, GPVAL_Y_MIN'" >plot-bin/gnuplot
    chmod +x plot-bin/gnuplot
    PATH="$PWD/plot-bin:$PATH" check rank-plot ''
    [ "$(head -c 4 zipf.png | od -An -tx1 | tr -d ' ')" = 89504e47 ] || fail "recipe rank-plot made no PNG"
    read -r lowest bottom <plot-range.txt || fail "recipe rank-plot: gnuplot gave no range"
    awk -v lowest="$lowest" -v bottom="$bottom" 'BEGIN { exit !(lowest == 1 && bottom < 1) }' ||
        fail "recipe rank-plot draws its lowest count, $lowest, on the bottom border, $bottom"
fi

# The examples of a man page, PAGE(1), taken from its source the same way,
# one command a line.
examples_of() {
    awk '/^\.EE$/ { on = 0 } on { print } /^\.EX$/ { on = 1 }' "$(dirname "$readme")/man/$1.1.in" |
        sed 's/\\-/-/g; s/\\e/\\/g; s/\\(aq/'"'"'/g'
}

# wordfreq-merge(1)'s shard reports: the recipe merge-shards.
[ "$(examples_of wordfreq-merge | grep -e '--files0-from')" = "$(recipe merge-shards)" ] ||
    fail "wordfreq-merge(1)'s shard reports are not the recipe merge-shards"

# wordfreq(1)'s, on the same fixtures: the top ten, several files, the
# words seen once.
examples=$(examples_of wordfreq)
[ "$(wc -l <<<"$examples")" -eq 3 ] || fail "wordfreq(1) has not the three examples checked here"
[ "$(sed -n 1p <<<"$examples" | sh)" = "$(recipe top | sh)" ] || fail "wordfreq(1)'s top ten differ"
sed -n 2p <<<"$examples" | sh
[ "$(cat counts.tsv)" = $'alpha\t2\nbeta\t2\ngamma\t1' ] || fail "wordfreq(1)'s several files counted $(cat counts.tsv)"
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
    mkdir bin && ln -s "$(dirname "$readme")/contrib/dask-count" bin/wordfreq-dask-count
    printf 'snow snow cold\n' >november.txt
    printf 'snow dark' >december.txt
    PATH="$PWD/bin:$PATH" sh -c "$(sed -n 3p <<<"$examples")"
    [ "$(cat both.tsv)" = $'snow\t3\ncold\t1\ndark\t1' ] || fail "wordfreq-dask-count(1)'s two files counted $(cat both.tsv)"
    gzip -c book.txt >crawl.txt.gz
    PATH="$PWD/bin:$PATH" sh -c "$(sed -n 4p <<<"$examples")"
    [ "$(cat crawl.tsv)" = "$(wordfreq <book.txt)" ] || fail "wordfreq-dask-count(1)'s compressed file differs"
    if have dask dask-cluster; then
        PATH="$PWD/bin:$PATH" check dask-cluster $'alpha\t2\nbeta\t2\ngamma\t1'
    fi
    dask=" and wordfreq-dask-count(1)"
else
    echo "readme recipes: wordfreq-dask-count(1)'s example and the recipe dask-cluster left out: Dask is not installed"
    left_out+=("dask-cluster (python3-distributed)")
    tested+=("dask-cluster")
    dask=""
fi

# Every recipe marked in the README is one of those checked here.
for name in $(sed -n 's/^<!-- recipe: \(.*\) -->$/\1/p' "$readme"); do
    [[ " ${tested[*]} " == *" $name "* ]] || fail "recipe $name is in the README but not checked"
done
ran=$((${#tested[@]} - ${#left_out[@]}))
echo "readme recipes: $ran recipes and the examples of wordfreq(1), wordfreq-parallel(1)$dask give the outputs expected"
if [ ${#left_out[@]} -gt 0 ]; then
    list=$(printf ', %s' "${left_out[@]}")
    echo "readme recipes: left out, for want of the program named: ${list#, }"
fi
