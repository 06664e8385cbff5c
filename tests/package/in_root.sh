#!/usr/bin/env bash
# The steps of install.sh inside the throw-away root.
set -euo pipefail
deb=$1
check=$(dirname "$deb")
app_id=rez.uvoriru.divuz
export DEBIAN_FRONTEND=noninteractive
step_start=$SECONDS
step() { echo "[$((SECONDS - step_start)) s] $*"; }

step "installing $(basename "$deb") with its dependencies"
# Directories of the package that exist already stay after the purge; all else must go.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$check/paths"
while read -r path; do [[ -e $path ]] && echo "$path"; done <"$check/paths" >"$check/existing"
apt-get -qq update
apt-get -qq install -y "$deb" >"$check/apt.log" 2>&1 || { cat "$check/apt.log" >&2; exit 1; }
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' vpn-kivo) == ii* ]]
for program in /usr/bin/python3 /usr/bin/nmcli /usr/bin/systemd-run /usr/bin/systemctl \
  /usr/bin/curl /usr/bin/ip /usr/bin/xdg-open; do
  [[ -x $program ]] || { echo "a dependency left out $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import gi, cryptography; gi.require_version("NM", "1.0"); from gi.repository import NM'
[[ -f /usr/lib/NetworkManager/VPN/nm-strongswan-service.name ]]

step "what a launcher finds"
/usr/bin/python3 "$check/launcher.py" present

step "starting /usr/bin/vpn-kivo under Xvfb"
displayfd=$(mktemp)
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$displayfd" >/dev/null 2>&1 &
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
for _ in $(seq 600); do [[ -s $displayfd ]] && break; sleep 0.1; done
[[ -s $displayfd ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfd")"
mkdir -p /tmp/user
# The program may write to the user's own directories and $TMPDIR (here all under /tmp) and
# nowhere else. The X server's compiled keymaps are its own.
written=$(mktemp)
# A user of its own whose data directories are under /tmp; no session bus, no accessibility bus.
HOME=/tmp/user XDG_DATA_HOME=/tmp/user/.local/share XDG_CACHE_HOME=/tmp/user/.cache \
  XDG_CONFIG_HOME=/tmp/user/.config XDG_RUNTIME_DIR=/tmp/user TMPDIR=/tmp/user \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 WEBKIT_A11Y_BUS_ADDRESS= /usr/bin/vpn-kivo >"$check/app.log" 2>&1 &
app=$!
window=
for _ in $(seq 600); do
  window=$(xdotool search --name '^VPN Kivo' 2>/dev/null | head -n1) && [[ -n $window ]] && break
  kill -0 "$app" 2>/dev/null || { cat "$check/app.log" >&2; echo "vpn-kivo exited early" >&2; exit 1; }
  sleep 0.1
done
[[ -n $window ]] || { echo "no window" >&2; exit 1; }
class=$(xprop -id "$window" WM_CLASS)
[[ $class == "WM_CLASS(STRING) = \"$app_id\", \"$app_id\"" ]] || { echo "window class: $class" >&2; exit 1; }
# An icon from the theme arrives in several sizes; the fallback (the page's icon) in one.
icons=$(xprop -id "$window" _NET_WM_ICON | grep -c 'Icon (')
((icons > 1)) || { echo "the window's icon is not the theme's ($icons size)" >&2; exit 1; }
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
kill -0 "$app"
stop
trap - EXIT
elsewhere=$(find /run/changes -newer "$written" ! -path /run/changes ! -path '/run/changes/var/lib/xkb*' -print)
[[ -z $elsewhere ]] || { echo "the program wrote outside the user's directories:" "$elsewhere" >&2; exit 1; }

step "purging the package"
apt-get -qq purge -y vpn-kivo >>"$check/apt.log" 2>&1 || { cat "$check/apt.log" >&2; exit 1; }
[[ -z $(dpkg-query -W -f='${db:Status-Abbrev}' vpn-kivo 2>/dev/null) ]] ||
  [[ $(dpkg-query -W -f='${db:Status-Abbrev}' vpn-kivo) == un* ]]
left=0
while read -r path; do
  if [[ -e $path ]] && ! grep -qxF "$path" "$check/existing"; then
    echo "left after the purge: $path" >&2
    left=1
  fi
done <"$check/paths"
((left == 0))
/usr/bin/python3 "$check/launcher.py" absent
step "done"
