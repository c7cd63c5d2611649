#!/usr/bin/env bash
# tidy.sh FILE BUILD-FOLDER... runs clang-tidy on a file as the first of the builds that compiled
# it did, so that a file built only for Windows is read with MinGW-w64's headers. A pass is
# remembered under the hash of the source and its object code, which stands for its headers.
set -euo pipefail

file=$1
passes=${BRINDLEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlex}/tidy

for build in "${@:2}"; do
  command=$(grep -s -F -m 1 -e "-c $PWD/$file\"" "$build/compile_commands.json") || continue
  object=$(sed -E 's/.* -o ([^ ]+) .*/\1/' <<<"$command")
  pass=$passes/$(cat .clang-tidy "$file" "$build/$object" | sha256sum | cut -c1-32)
  [[ ! -e $pass ]] || exit 0

  # Clang reads MinGW-w64's C headers when told the target, but finds its C++ library only where
  # the cross compiler says that it lives.
  arguments=(--extra-arg=-w)
  compiler=$(sed -E 's/^ *"command": "([^ ]+) .*/\1/' <<<"$command")
  if [[ $compiler == *mingw32* ]]; then
    arguments+=(--extra-arg-before=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
    while read -r folder; do
      arguments+=("--extra-arg=-isystem$folder")
    done < <("$compiler" -xc++ -E -v - </dev/null 2>&1 | sed -nE 's|^ (/.*/include/c\+\+.*)$|\1|p')
  fi

  if ! report=$(clang-tidy-16 -p "$build" --quiet "${arguments[@]}" "$file" 2>&1); then
    echo "$report"
    exit 1
  fi
  mkdir -p "$passes"
  touch "$pass"
  exit 0
done

# A file that no build compiles would otherwise go unread.
echo "tidy.sh: no build of ${*:2} compiles $file" >&2
exit 1
