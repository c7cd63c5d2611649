#!/usr/bin/env bash
# Runs a Windows program in this checkout's own Wine prefix, making the prefix on first use.
set -euo pipefail

export WINEPREFIX=${BRINDLEX_WINEPREFIX:-$(realpath "$(dirname "$0")/..")/build/wine}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export LC_ALL=C.UTF-8

# Wine's background processes keep the output of whoever starts them open, and a test runner would
# wait for them. So they are started here, apart from the program.
mkdir -p "$WINEPREFIX"
# What the making of the prefix says is shown only if it fails.
log=$(mktemp "$WINEPREFIX.XXXXXX.log")
trap 'echo "wine.sh: the Wine prefix $WINEPREFIX could not be made ready:" >&2; cat "$log" >&2' ERR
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
) 9>"$WINEPREFIX.lock" >"$log" 2>&1 </dev/null
trap - ERR
rm -f "$log"

exec wine "$@"
