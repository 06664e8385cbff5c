#!/usr/bin/env bash
# Shows the app: on the user's display when there is one, otherwise under Xvfb for a few seconds,
# leaving a screenshot of its window. Used by tools/run.sh, also inside the demo namespace.
#
# Usage: show.sh APP [ARG...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
app=$1
shift

if [[ -n ${DISPLAY:-} ]] && xwininfo -root >/dev/null 2>&1; then
  exec "$app" "$@"
fi

shot="$root/out/screenshot.png"
mkdir -p "$root/out"
xvfb_log=$(mktemp)
displayfd=$(mktemp)
# -noreset: when the last client leaves (a short xdotool call, say), a server would reset and drop
# a client whose connection it had accepted but not yet set up, such as the app starting.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4>"$displayfd" >/dev/null 2>"$xvfb_log" &
xvfb=$!
app_pid=
cleanup() {
  if [[ -n $app_pid ]]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$xvfb_log" "$displayfd"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $displayfd ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$displayfd")"
# No accessibility bus on a bare display: keep GLib from starting one.
export NO_AT_BRIDGE=1 WEBKIT_A11Y_BUS_ADDRESS=
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-disabled:}

"$app" "$@" &
app_pid=$!
title="VPN Kivo — Ubuntu 26 · 0.1.38"
for _ in $(seq 100); do
  xwininfo -root -tree 2>/dev/null | grep -qF "\"$title\"" && break
  kill -0 "$app_pid" 2>/dev/null || { echo "VPN Kivo exited early" >&2; exit 1; }
  sleep 0.1
done
sleep "${KIVO_SHOW_SECONDS:-6}"  # let the page start, restore the session and paint
if [[ -n ${KIVO_SHOW_CLICK:-} ]]; then
  # A click at "X Y" of the window (the demo's Connect button), then time for it to finish.
  xdotool mousemove ${KIVO_SHOW_CLICK} click 1
  sleep "${KIVO_SHOW_CLICK_SECONDS:-8}"
fi
/usr/bin/python3 - "$shot" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, 720, 960).savev(sys.argv[1], "png", [], [])
PY
echo "No display here: VPN Kivo ran under Xvfb; its window is in $shot"
