#!/usr/bin/env bash
# cmake --install and the uninstall, build/uninstall.cmake, into two
# prefixes: one made by the install, one that holds a file of another
# program and an empty folder before it.  Installs into the first, the
# second, and the first again; Python's compiled copy of the module is
# made in the first.  The uninstall of the first leaves nothing of it; the
# second is still whole; the uninstall of the second leaves what it held
# before; a third, with nothing recorded, fails.  An install under DESTDIR,
# as a package is staged, records nothing.
#   usage: install_test.sh CMAKE BUILD
set -euo pipefail
cmake=$1 build=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "install test: $*" >&2
    exit 1
}
# tree DIR: what DIR holds, a path a line.
tree() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort)
}
install() {
    "$cmake" --install "$build" --prefix "$1" >/dev/null
}
uninstall() {
    "$cmake" -D PREFIX="$1" -P "$build/uninstall.cmake" >/dev/null
}

made=$dir/made there=$dir/there
mkdir -p "$there/bin" "$there/share/man/man1"
echo other >"$there/bin/other"
before=$(tree "$there")
install "$made"
whole=$(tree "$made")
for program in wordfreq wordfreq-merge wordfreq-parallel wordfreq-shard-count wordfreq-dask-count; do
    [ -x "$made/bin/$program" ] || fail "no $program installed"
done
install "$there"
install "$made"
[ "$(tree "$made")" = "$whole" ] || fail "a second install into a prefix installed other files than the first"
mkdir "$made/lib/python3/dist-packages/__pycache__"
touch "$made/lib/python3/dist-packages/__pycache__/wordfreq_dask.cpython-311.pyc"

uninstall "$made"
[ ! -e "$made" ] || fail "the uninstall left in the prefix the install made: $(tree "$made")"
[ "$(tree "$there")" = "$(printf '%s\n' "$before" "$whole" | LC_ALL=C sort -u)" ] ||
    fail "the uninstall of one prefix changed another: $(tree "$there")"
uninstall "$there"
[ "$(tree "$there")" = "$before" ] || fail "the uninstall left, or took, in a prefix that was there before: $(tree "$there")"
if message=$("$cmake" -D PREFIX="$there" -P "$build/uninstall.cmake" 2>&1); then
    fail "a second uninstall succeeded"
fi
# (CMake wraps its messages.)
grep -q "no install of wordfreq into $there is recorded" <<<"$(tr -s ' \n' '  ' <<<"$message")" || fail "a second uninstall said: $message"

DESTDIR=$dir/stage "$cmake" --install "$build" --prefix /usr >/dev/null
[ -x "$dir/stage/usr/bin/wordfreq" ] || fail "nothing installed under DESTDIR"
! grep -q installed.txt <<<"$(tree "$dir/stage")" || fail "an install under DESTDIR made a record"
echo "install test: two prefixes installed and uninstalled, each left as it was"
