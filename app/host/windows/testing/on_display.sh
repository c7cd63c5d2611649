#!/usr/bin/env bash
# Runs a command with an X display of its own, which Wine needs to make windows and a tray, in a
# Wine prefix of its own, whose processes end with the command.
set -euo pipefail

export BRINDLEX_WINEPREFIX=${BRINDLEX_DESKTOP_WINEPREFIX:?a Wine prefix for the desktop tests}
export WINEPREFIX=$BRINDLEX_WINEPREFIX

exec {display}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
server=$!
finish() {
  WINEPREFIX=$BRINDLEX_WINEPREFIX wineserver -k 2>/dev/null || true
  kill "$server" 2>/dev/null || true
}
trap finish EXIT
# Xvfb writes the display's number once it accepts clients.
read -r -u "$display" number || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number
"$@"
