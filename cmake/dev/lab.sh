#   ./dev lab CMD...          runs CMD on the lab's client host while the service runs there
#   ./dev demo                starts the lab and the service, and opens the window on them (tours them without a display)

# The service that the lab runs carries the lab's account API and verification key, so it is a build
# of its own, which leaves the development build's settings alone. The desktop program and its host
# for the browser tests are built with the same settings, so that they open the lab's payment pages.
build_lab() {
  build_pages
  say "Building the lab's service"
  cmake --preset linux -B build/lab -C lab/src/settings.cmake --log-level=WARNING
  ninja -C build/lab -j "$jobs" brindlex-service lab-tunnel Brindlex brindlex-page-host
}

run_lab_program() {
  ((EUID == 0)) || fail "the lab needs root to make its network namespaces"
  LAB_TUNNEL=$PWD/build/lab/bin/lab-tunnel BRINDLEX_SERVICE=$PWD/build/lab/bin/brindlex-service \
    node --import tsx "$@"
}

command_lab() {
  (($#)) || fail "usage: ./dev lab CMD..."
  {
    set_up
    build_lab
  } >&2
  run_lab_program lab/src/run.ts "$@"
}

# With a display the demo opens the desktop program's window on the lab; without one it tours the
# service in the terminal.
command_demo() {
  set_up
  build_lab
  run_lab_program lab/src/demo.ts
}
