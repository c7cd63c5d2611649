#!/usr/bin/env bash
# tidy.sh BUILD-FOLDER FILE runs clang-tidy on a file that the build has compiled. A pass is
# remembered under the hash of the source and its object code, which stands for its headers.
set -euo pipefail

build=$1 file=$2
passes=${BRINDLEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlex}/tidy
object=$(grep -F -m 1 -e "-c $PWD/$file\"" "$build/compile_commands.json" |
  sed -E 's/.* -o ([^ ]+) .*/\1/') || exit 0

pass=$passes/$(cat .clang-tidy "$file" "$build/$object" | sha256sum | cut -c1-32)
[[ ! -e $pass ]] || exit 0
if ! report=$(clang-tidy-16 -p "$build" --quiet --extra-arg=-w "$file" 2>&1); then
  echo "$report"
  exit 1
fi
mkdir -p "$passes"
touch "$pass"
