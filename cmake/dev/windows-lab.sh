# The system tests also run the service's Windows build in the lab under Wine
# (tests/system/windows), with the lab's settings and the pipe client that drives it. Its Wine
# prefix is made here, so that no test waits for Wine's first boot.
#
# What Wine lacks or refuses, the prefix gets from tests/system/windows/standins: the filtering
# platform's library, IP Helper's writes and the tunnel adapter driver's library. Only the service
# is told to prefer them to Wine's own; Wine's IP Helper stays beside them, under another name, for
# the reads.
build_lab_windows() {
  say "Building the lab's Windows service"
  cmake --preset windows -B build/lab-windows -C lab/src/settings.cmake --log-level=WARNING
  ninja -C build/lab-windows -j "$jobs" brindlex-service lab-pipe-driver \
    lab_fwpuclnt lab_iphlpapi lab_wintun
  [[ -e build/lab-wine/ready ]] || say "Making the lab's Wine prefix"
  BRINDLEX_WINEPREFIX=$PWD/build/lab-wine cmake/wine.sh cmd /c exit
  install_lab_standins build/lab-windows/bin build/lab-wine
  WINEPREFIX=$PWD/build/lab-wine wineserver -k || true
}

# install_lab_standins BIN PREFIX
install_lab_standins() {
  local system32=$2/drive_c/windows/system32 name
  for name in fwpuclnt iphlpapi wintun; do
    cp "$1/lab-$name.dll" "$system32/$name.dll"
  done
  # Where Debian's Wine keeps its own Windows libraries.
  cp /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/iphlpapi.dll "$system32/wineiphlpapi.dll"
  for name in fwpuclnt iphlpapi; do
    BRINDLEX_WINEPREFIX=$PWD/$2 cmake/wine.sh reg add \
      'HKCU\Software\Wine\AppDefaults\brindlex-service.exe\DllOverrides' \
      /v "$name" /d native /f >/dev/null
  done
}

eval "$(declare -f test_system | sed '1s/^test_system /lab_system_tests /')"
test_system() {
  build_lab_windows
  lab_system_tests
}
