#   ./dev pages [build|shots [NAME...]]   builds the embedded pages into app/pages/dist, or makes their screenshots in app/pages/shots

build_pages() {
  say "Building the pages"
  node --import tsx app/pages/scripts/build.ts
}

command_pages() {
  set_up
  case ${1-build} in
    build) build_pages ;;
    shots)
      build_pages
      node --import tsx app/pages/test/shots.ts "${@:2}"
      ;;
    *) fail "pages knows build and shots, not $1" ;;
  esac
}

# The pages' own tests: their modules, and the built pages in Chromium.
test_pages() {
  build_pages
  npx vitest run --config app/pages/vitest.config.ts
}

# `./dev bench pages` measures the built pages; every other name goes to the benchmarks of
# tests/bench as before.
eval "$(declare -f command_bench | sed '1s/command_bench/bench_tests/')"

bench_pages() {
  {
    set_up
    build_pages
  } >&2
  node --import tsx app/pages/test/bench.ts
}

command_bench() {
  local name others=() pages=0
  if (($# == 0)); then
    bench_tests
    bench_pages
    return
  fi
  for name in "$@"; do
    if [[ $name == pages ]]; then pages=1; else others+=("$name"); fi
  done
  if ((${#others[@]})); then bench_tests "${others[@]}"; fi
  if ((pages)); then bench_pages; fi
}
