#!/bin/sh
# Fails when the quoted includes of the C++ files under the given directories form a
# circle, and prints the modules on it. A module is a file's path without its extension,
# so x.h and x.cc are one: two modules whose sources include each other's headers are a
# circle even when no header includes itself.
#   sh check_include_cycles.sh ROOT DIR...   (DIRs relative to ROOT)
# The circles are found by tsort (coreutils), or the program named by $TSORT. The check
# fails, saying why, whenever it could not look: no tsort, a directory that is not there,
# no include to look at.
set -eu
fail() {
    echo "check_include_cycles: $*" >&2
    exit 1
}
[ $# -ge 2 ] || fail "usage: sh check_include_cycles.sh ROOT DIR..."
root=$1
shift
tsort=${TSORT:-tsort}
command -v "$tsort" >/dev/null 2>&1 ||
    fail "$tsort is not installed (it comes with coreutils), so include circles can't be looked for"
cd "$root" || fail "no directory $root"
for dir in "$@"; do
    [ -d "$dir" ] || fail "no directory $dir under $root to check"
done
# grep's status is lost in the pipe; an empty list of edges says the same.
edges=$(grep -rHo --include='*.h' --include='*.cc' '^#include "[^"]*"' "$@" |
    sed -E 's/^(.*)\.(h|cc):#include "(.*)\.(h|cc)"$/\1 \3/' |
    awk 'NF == 2 && $1 != $2')
[ -n "$edges" ] || fail "found no include between two modules under $*"
printf '%s\n' "$edges" | "$tsort" >/dev/null
