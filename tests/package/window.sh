#!/usr/bin/env bash
# Part of in_root.sh: starts the installed /usr/bin/vpn-kivo on a private Xvfb, checks its window
# (class, icon, a painted page) and saves a screenshot as CHECK/window.png.
#
# Usage: window.sh CHECK   (inside the throw-away root, in a network namespace of its own)
set -euo pipefail
check=$1
app_id=rez.uvoriru.divuz
ip link set lo up

displayfd=$(mktemp)
# -noreset: when the last client leaves (xdotool's first search, say), the server would reset and
# drop a client whose connection it had accepted but not yet set up: the app, starting.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4>"$displayfd" >"$check/xvfb.log" 2>&1 &
xvfb=$!
app=
stop() {
  if [[ -n $app ]]; then
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap stop EXIT
fail() {
  echo "$*" >&2
  echo "--- the app's output:" >&2
  cat "$check/app.log" >&2 2>/dev/null || true
  echo "--- Xvfb's output:" >&2
  cat "$check/xvfb.log" >&2
  exit 1
}
# Xvfb writes the display's number and then a newline once it accepts clients.
for _ in $(seq 600); do
  [[ $(tail -c1 "$displayfd" | od -An -c) == *'\n'* ]] && break
  kill -0 "$xvfb" 2>/dev/null || fail "Xvfb exited early"
  sleep 0.1
done
[[ $(tail -c1 "$displayfd" | od -An -c) == *'\n'* ]] || fail "Xvfb did not start"
DISPLAY=":$(head -n1 "$displayfd")"
export DISPLAY
mkdir -p /tmp/user
# A user of its own whose data directories are under /tmp; no session bus, no accessibility bus.
HOME=/tmp/user XDG_DATA_HOME=/tmp/user/.local/share XDG_CACHE_HOME=/tmp/user/.cache \
  XDG_CONFIG_HOME=/tmp/user/.config XDG_RUNTIME_DIR=/tmp/user TMPDIR=/tmp/user \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 WEBKIT_A11Y_BUS_ADDRESS='' /usr/bin/vpn-kivo >"$check/app.log" 2>&1 &
app=$!
window=
for _ in $(seq 600); do
  window=$(xdotool search --name '^VPN Kivo' 2>/dev/null | head -n1) && [[ -n $window ]] && break
  kill -0 "$app" 2>/dev/null || fail "vpn-kivo exited early"
  sleep 0.1
done
[[ -n $window ]] || fail "no window"
class=$(xprop -id "$window" WM_CLASS)
[[ $class == "WM_CLASS(STRING) = \"$app_id\", \"$app_id\"" ]] || fail "window class: $class"
# An icon from the theme arrives in several sizes; the fallback (the page's icon) in one.
icons=$(xprop -id "$window" _NET_WM_ICON | grep -c 'Icon (')
((icons > 1)) || fail "the window's icon is not the theme's ($icons size)"
sleep 6 # let the page start, ask for a stored session and paint
/usr/bin/python3 - "$check/window.png" "$window" <<'PY'
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11

display = Gdk.Display.get_default()
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[2]))
width, height = window.get_width(), window.get_height()
shot = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
shot.savev(sys.argv[1], "png", [], [])
# A painted page, not an empty window: many colours.
pixels = shot.get_pixels()
step = shot.get_n_channels()
colours = {pixels[i : i + 3] for i in range(0, len(pixels), step * 7)}
assert len(colours) > 50, f"the window shows {len(colours)} colours: the page did not paint"
print(f"window {width} x {height}, {len(colours)} colours")
PY
kill -0 "$app" || fail "vpn-kivo exited while its window was checked"
stop
trap - EXIT
