#!/usr/bin/env bash
# Builds the third-party libraries from Debian's source packages, security patches applied, into a
# cache outside the checkout.
#
#   libraries.sh build TARGET [NAME...]   builds what is missing; safe to interrupt and run again
#   libraries.sh locate TARGET            prints NAME=FOLDER for every library, built or not
#   libraries.sh sources TARGET           prints NAME=FOLDER of every library's unpacked source
#
# TARGET is linux, windows or tsan. A library is described by its recipe, libraries/NAME.sh:
#
#   package       Debian's source package
#   minimum       the oldest acceptable version
#   suites        where to look, if not everywhere
#   needs         libraries that must be built first
#   synchronises  set if it uses atomics, which ThreadSanitizer misreads unless it instruments them
#   build()       installs $source into $prefix, from an empty working folder. Without it the
#                 library is used as source, and compiled by the project's own build.
#
# A library's folder is named after its recipe's hash, so editing a recipe rebuilds it and whatever
# needs it. Delete the cache to pick up newer Debian revisions.
set -euo pipefail
shopt -s inherit_errexit

recipes=$(dirname "$(realpath "$0")")/libraries
cache=${BRINDLEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlex}/libraries
jobs=$(nproc)
all=(fmt lwip openssl zlib re2 brotli cares nghttp2 curl)

fail() {
  echo "libraries: $*" >&2
  exit 1
}

load_recipe() {
  suites=(trixie-security trixie bookworm-security bookworm)
  needs=()
  synchronises=
  unset -f build
  source "$recipes/$1.sh"
}

recipe_key() (
  load_recipe "$1"
  {
    cat "$recipes/$1.sh"
    for need in "${needs[@]}"; do recipe_key "$need"; done
  } | sha256sum | cut -c1-12
)

folder_of() (
  load_recipe "$1"
  kind=$target
  if ! declare -F build >/dev/null; then
    kind=source
  elif [[ $target == tsan && -z $synchronises ]]; then
    kind=linux
  fi
  echo "$cache/$kind/$1-$(recipe_key "$1")"
)

# Runs an apt tool on lists of our own, leaving the system's sources alone.
private_apt() {
  "$1" -o Dir::Etc::SourceList="$cache/apt/sources.list" -o Dir::Etc::SourceParts=- \
    -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt/cache" \
    -o APT::Sandbox::User="$(id -un)" -o Acquire::Retries=3 "${@:2}"
}

mirror_of() {
  apt-get indextargets --format '$(REPO_URI)' "Origin: Debian" "Label: $1" | sort -u | sed -n 1p
}

update_index() {
  local archive security suite mirror
  [[ -z $(find "$cache/apt/updated" -mmin -60 2>/dev/null) ]] || return 0

  archive=$(mirror_of Debian)
  security=$(mirror_of Debian-Security)
  [[ $archive ]] || fail "no Debian mirror is known; run apt-get update"

  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache"
  for suite in trixie-security trixie bookworm-security bookworm; do
    mirror=$archive
    [[ $suite != *-security ]] || mirror=$security
    [[ $mirror ]] || continue
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main"
  done >"$cache/apt/sources.list"
  private_apt apt-get update
  touch "$cache/apt/updated"
}

# The acceptable versions of the loaded recipe's package, newest first.
listed_versions() {
  local version origin suite
  private_apt apt-cache madison "$package" | while IFS='|' read -r _ version origin; do
    read -r _ suite _ <<<"$origin"
    [[ " ${suites[*]} " == *" ${suite%/*} "* ]] || continue
    if dpkg --compare-versions "${version// /}" ge "$minimum"; then echo "${version// /}"; fi
  done | sort -urV
}

# Unpacks the loaded recipe's package as $1. An index may list a version that the mirror does not
# serve, so older ones are tried in turn.
fetch() {
  local version
  update_index
  for version in $(listed_versions); do
    if private_apt apt-get source --only-source --download-only "$package=$version"; then
      dpkg-source --extract "${package}_${version#*:}.dsc" "$1"
      return
    fi
  done
  fail "the mirror serves no $package at or above $minimum"
}

choose_toolchain() {
  cross=
  export CC=gcc CXX=g++ AR=ar CFLAGS="-O2 -g1 -ffunction-sections -fdata-sections"
  CFLAGS+=" -ffile-prefix-map=$cache=libraries"
  case $1 in
    linux) CFLAGS+=" -fPIC" ;;
    tsan) CFLAGS+=" -fPIC -fsanitize=thread -Wno-tsan" ;;
    windows)
      cross=x86_64-w64-mingw32-
      CC=${cross}gcc-posix CXX=${cross}g++-posix AR=${cross}ar
      CFLAGS+=" -D_WIN32_WINNT=0x0A00"
      ;;
  esac
}

# For recipes: configures with the given options, builds and installs a CMake project.
cmake_install() {
  local need roots=
  for need in "${needs[@]}"; do roots+="$(folder_of "$need");"; done
  cmake -S "$source" -B . -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$roots" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    ${cross:+-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_RC_COMPILER=${cross}windres} "$@"
  ninja -j "$jobs" install
}

# For recipes: archive NAME COMPILER-COMMAND FILE... compiles the files into lib/libNAME.a.
archive() {
  mkdir -p "$1" "$prefix/lib"
  printf '%s\n' "${@:3}" | (cd "$1" && xargs -d '\n' -n 1 -P "$jobs" $2 $CFLAGS -DNDEBUG -c)
  "$AR" rcs "$prefix/lib/lib$1.a" "$1"/*.o
}

# produce FOLDER LOCK COMMAND... runs the command in a scratch folder unless FOLDER is complete.
# The mark is written last, so an interrupted run leaves nothing that passes for finished.
produce() (
  folder=$1
  [[ ! -e $folder.done ]] || exit 0
  mkdir -p "$(dirname "$folder")"
  exec 9>"$2"
  flock 9
  [[ ! -e $folder.done ]] || exit 0

  echo "libraries: preparing ${folder#"$cache/"}"
  rm -rf "$folder" "$folder.work"
  mkdir "$folder.work"
  trap '[[ -e $folder.done ]] || { tail -n 20 "$folder.log"; fail "failed, see $folder.log"; }' EXIT
  (cd "$folder.work" && "${@:3}") >"$folder.log" 2>&1 &
  wait $!
  rm -rf "$folder.work"
  touch "$folder.done"
)

provide() (
  load_recipe "$1"
  for need in "${needs[@]}"; do provide "$need"; done

  source=$cache/source/$1-$(recipe_key "$1")
  prefix=$(folder_of "$1")
  [[ ! -e $prefix.done ]] || exit 0
  produce "$source" "$cache/apt.lock" fetch "$source"
  [[ $prefix != "$source" ]] || exit 0

  choose_toolchain "$(basename "$(dirname "$prefix")")"
  produce "$prefix" "$prefix.lock" build
)

target=${2-}
[[ $target =~ ^(linux|windows|tsan)$ ]] || fail "usage: $0 build|locate|sources linux|windows|tsan [NAME...]"
names=("${@:3}")
((${#names[@]})) || names=("${all[@]}")

case $1 in
  build) for name in "${names[@]}"; do provide "$name"; done ;;
  locate) for name in "${names[@]}"; do echo "$name=$(folder_of "$name")"; done ;;
  sources) for name in "${names[@]}"; do echo "$name=$cache/source/$name-$(recipe_key "$name")"; done ;;
  *) fail "unknown command $1" ;;
esac
