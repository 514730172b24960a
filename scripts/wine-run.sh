#!/usr/bin/env bash
# Runs a Windows x86-64 console program under wine64, headless, and exits with its status.
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The Wine prefix lives in build/wine-prefix (made on first use, about 700 MB; never in
# the repository); WINEPREFIX overrides it. A persistent wineserver runs for the duration,
# so that the prefix is set up once, and is stopped on the way out.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for tool in "$wine" "$wineserver"; do
  if [ ! -x "$tool" ]; then
    echo "$0: $tool not found (scripts/install-deps.sh installs wine64)" >&2
    exit 2
  fi
done

export WINEPREFIX="${WINEPREFIX:-$root/build/wine-prefix}"
export WINESERVER="$wineserver"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Headless: a console program needs no display, and none is used even where one exists.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true' EXIT

# Set a new prefix up on its own, so that its chatter does not mix with the program's.
if [ ! -f "$WINEPREFIX/.set-up" ]; then
  if ! "$wine" wineboot --init >"$WINEPREFIX/setup.log" 2>&1; then
    echo "$0: setting up the Wine prefix $WINEPREFIX failed:" >&2
    cat "$WINEPREFIX/setup.log" >&2
    exit 1
  fi
  touch "$WINEPREFIX/.set-up"
fi

status=0
timeout --kill-after=10 "${WINE_RUN_TIMEOUT:-300}" "$wine" "$@" || status=$?
exit "$status"
