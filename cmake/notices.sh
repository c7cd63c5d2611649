#!/usr/bin/env bash
# Writes the notices of the third-party work that shipped programs carry: for each library, its
# version, which of the programs carry it, and its licence as its makers wrote it.
#
#   notices.sh BUILD_DIR OUTPUT PROGRAM...
#
# BUILD_DIR is a configured Windows build; its carried/PROGRAM.txt lists what each program carries.
set -euo pipefail
shopt -s inherit_errexit

here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
build=$1
output=$2
programs=("${@:3}")

fail() {
  echo "notices: $*" >&2
  exit 1
}

declare -A sources carriers
while IFS='=' read -r name folder; do
  sources[$name]=$folder
done < <("$here/libraries.sh" sources windows)

for program in "${programs[@]}"; do
  list="$build/carried/$program.txt"
  [[ -e $list ]] || fail "$list is missing; configure $build first"
  while read -r name; do
    [[ $name ]] && carriers[$name]+="${carriers[$name]:+, }$program.exe"
  done <"$list"
done
# Every program is linked statically with the compiler's runtime and MinGW-w64's.
for name in gcc-runtime mingw-runtime; do
  carriers[$name]=$(printf '%s.exe, ' "${programs[@]}")
  carriers[$name]=${carriers[$name]%, }
done

# The version and licence of a library built from Debian's source: $1 is its folder.
from_source() {
  local licence
  sed -nE '1s/^[^ ]+ \(([^)]+)\).*/\1/p' "$1/debian/changelog"
  for licence in COPYING LICENSE LICENSE.txt LICENSE.md LICENSE.rst; do
    if [[ -e $1/$licence ]]; then
      cat "$1/$licence"
      return
    fi
  done
  fail "no licence in $1"
}

# The version and copyright file of a Debian package installed here.
from_package() {
  dpkg-query -W -f '${Version}\n' "$1"
  cat "/usr/share/doc/$1/copyright"
}

section() {
  local name=$1 what=$2 text version
  case $name in
    minizip)
      # MiniZip's terms are in its headers: those of zlib.
      text=$(sed -nE '1s/^[^ ]+ \(([^)]+)\).*/\1/p' "${sources[zlib]}/debian/changelog"
        sed -n '1,/\*\//p' "${sources[zlib]}/contrib/minizip/zip.h") ;;
    asio) text=$(from_package libasio-dev) ;;
    expected) text=$(from_package libexpected-dev) ;;
    nlohmann_json) text=$(from_package nlohmann-json3-dev) ;;
    gcc-runtime) text=$(from_package gcc-mingw-w64-base) ;;
    mingw-runtime) text=$(from_package mingw-w64-common) ;;
    pages)
      [[ -e $root/app/pages/generated/NOTICES.txt ]] || fail "the pages are not built; run ./dev pages"
      # Each piece of the pages gives its own version below.
      text=$(echo; cat "$root/app/pages/generated/NOTICES.txt") ;;
    *)
      [[ ${sources[$name]-} ]] || fail "no source is known for $name"
      text=$(from_source "${sources[$name]}") ;;
  esac
  version=$(head -n 1 <<<"$text")
  printf '\n%s\n== %s%s\n   carried by %s\n\n' "$(printf '=%.0s' {1..78})" "$what" \
    "${version:+, version $version}" "${carriers[$name]}"
  tail -n +2 <<<"$text"
}

declare -A titles=(
  [asio]="Asio" [brotli]="Brotli" [cares]="c-ares" [curl]="curl" [expected]="tl::expected"
  [fmt]="{fmt}" [lwip]="lwIP" [minizip]="MiniZip" [nghttp2]="nghttp2"
  [nlohmann_json]="JSON for Modern C++" [openssl]="OpenSSL" [re2]="RE2" [zlib]="zlib"
  [pages]="The window's pages: flags, typeface, world map and user-interface library"
  [gcc-runtime]="The GCC runtime libraries (libgcc, libstdc++)"
  [mingw-runtime]="The MinGW-w64 runtime (C start-up code and POSIX threads)"
)

{
  echo "Brindlex carries the work of others, under the licences that follow."
  for name in $(printf '%s\n' "${!carriers[@]}" | sort); do
    [[ ${titles[$name]-} ]] || fail "no title for $name: add it to $0"
    section "$name" "${titles[$name]}"
  done
} >"$output"
