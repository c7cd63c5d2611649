#!/usr/bin/env bash
# Runs a Windows program in this checkout's own Wine prefix, making the prefix on first use.
set -euo pipefail

export WINEPREFIX=${BRINDLEX_WINEPREFIX:-$(realpath "$(dirname "$0")/..")/build/wine}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export LC_ALL=C.UTF-8

# Wine's background processes keep the output of whoever starts them open, and a test runner would
# wait for them. So they are started here, apart from the program.
mkdir -p "$WINEPREFIX"
(
  flock 9
  unset DISPLAY WAYLAND_DISPLAY
  if [[ ! -e $WINEPREFIX/ready ]]; then
    wineserver -p120 9>&- || true
    wine wineboot --init 9>&-
    wine winecfg -v win10 9>&-
    # The service manager of the first boot still starts the prefix's own services while the
    # tests begin, and cannot start another one then; so the tests get a second boot.
    wineserver -k 9>&- || true
    wineserver -w 9>&- || true
    touch "$WINEPREFIX/ready"
  fi
  if ! wineserver -k0; then
    wineserver -p120 9>&- || true
    wine cmd /c exit 9>&-
  fi
) 9>"$WINEPREFIX.lock" >"$WINEPREFIX.log" 2>&1 </dev/null

exec wine "$@"
