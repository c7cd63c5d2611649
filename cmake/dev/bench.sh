#   ./dev bench [NAME...]     runs the benchmarks tests/bench/NAME.bench.ts; prints "name value" lines

command_bench() {
  local name
  (($#)) || set -- $(basename -a -s .bench.ts tests/bench/*.bench.ts)
  for name in "$@"; do
    [[ -f tests/bench/$name.bench.ts ]] || fail "there is no benchmark named $name"
  done

  # Only the figures go to standard output.
  {
    set_up
    install_packages iperf3 iputils-ping
    build linux
    # The service's benchmarks run it in the lab, which needs the lab's build of it.
    [[ " $* " != *" connect "* && " $* " != *" soak "* ]] || build_lab
  } >&2
  for name in "$@"; do node --import tsx "tests/bench/$name.bench.ts"; done
}
