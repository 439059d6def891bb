#!/bin/sh
# Fails when the quoted includes of the C++ files under the given directories form a
# circle, and prints the modules on it. A module is a file's path without its extension,
# so x.h and x.cc are one: two modules whose sources include each other's headers are a
# circle even when no header includes itself.
#   sh check_include_cycles.sh ROOT DIR...   (DIRs relative to ROOT)
set -eu
root=$1
shift
cd "$root"
grep -rHo --include='*.h' --include='*.cc' '^#include "[^"]*"' "$@" |
    sed -E 's/^(.*)\.(h|cc):#include "(.*)\.(h|cc)"$/\1 \3/' |
    awk 'NF == 2 && $1 != $2' |
    tsort >/dev/null
