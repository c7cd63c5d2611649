#   ./dev pages [build|shots [NAME...]]   builds the embedded pages into app/pages/dist, or makes their screenshots in app/pages/shots

# What the pages are made from; the version they show names the commit too.
page_sources=(app/pages/src app/pages/scripts app/pages/assets app/pages/index.html
  app/pages/vite.config.ts app/pages/tsconfig.json app/texts package-lock.json)

# Builds the pages unless the build in app/pages/dist is of this commit and no source is newer.
# Builds that run at the same time take turns, so that none packs a half-written folder.
build_pages() {
  local stamp=build/pages.stamp commit lock
  commit=$(git rev-parse HEAD 2>/dev/null || echo none)
  mkdir -p build
  exec {lock}>build/pages.lock
  flock "$lock"
  if [[ -f app/pages/dist/index.html && -f $stamp && $(<"$stamp") == "$commit" &&
    -z $(find "${page_sources[@]}" -newer "$stamp" -print -quit) ]]; then
    exec {lock}>&-
    return
  fi
  say "Building the pages"
  rm -f "$stamp"
  node --import tsx app/pages/scripts/build.ts || {
    exec {lock}>&-
    fail "the pages did not build"
  }
  echo "$commit" >"$stamp"
  exec {lock}>&-
}

# The programs embed the pages, so every build and release builds them first; a build without them
# would show a page that says they are missing.
eval "$(declare -f build | sed '1s/^build /build_preset /')"
build() {
  build_pages
  build_preset "$@"
}

eval "$(declare -f command_dist | sed '1s/^command_dist /dist_programs /')"
command_dist() {
  set_up
  build_pages
  dist_programs "$@"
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
