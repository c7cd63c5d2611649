# The system tests also run the service's Windows build in the lab under Wine
# (tests/system/windows), with the lab's settings and the pipe client that drives it. Its Wine
# prefix is made here, so that no test waits for Wine's first boot.
build_lab_windows() {
  say "Building the lab's Windows service"
  cmake --preset windows -B build/lab-windows -C lab/src/settings.cmake --log-level=WARNING
  ninja -C build/lab-windows -j "$jobs" brindlex-service lab-pipe-driver
  [[ -e build/lab-wine/ready ]] || say "Making the lab's Wine prefix"
  BRINDLEX_WINEPREFIX=$PWD/build/lab-wine cmake/wine.sh cmd /c exit
  WINEPREFIX=$PWD/build/lab-wine wineserver -k || true
}

eval "$(declare -f test_system | sed '1s/^test_system /lab_system_tests /')"
test_system() {
  build_lab_windows
  lab_system_tests
}
