#!/usr/bin/env bash
# The steps of install.sh inside the throw-away root.
set -euo pipefail
deb=$1
check=$(dirname "$deb")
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
/usr/bin/python3 -c 'import gi, cryptography; gi.require_version("NM", "1.0"); from gi.repository import NM'
# The machine under this root may have every program already, so their presence alone would not
# notice a dependency left out: each file the app and its worker use at run time must belong to a
# package that vpn-kivo depends on, directly or through others.
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances vpn-kivo | grep -v '^ ' | sort -u >"$check/closure"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in /usr/bin/python3 /usr/bin/nmcli /usr/bin/systemd-run /usr/bin/systemctl \
  /usr/bin/curl /usr/bin/ip /usr/bin/xdg-open "/usr/lib/$multiarch/libcurl.so.4" \
  /usr/lib/python3/dist-packages/gi/__init__.py \
  /usr/lib/python3/dist-packages/cryptography/__init__.py \
  "/usr/lib/$multiarch/girepository-1.0/NM-1.0.typelib" \
  /usr/lib/NetworkManager/VPN/nm-strongswan-service.name /usr/lib/ipsec/charon-nm \
  /usr/lib/ipsec/plugins/libstrongswan-eap-mschapv2.so; do
  # dpkg records some programs under /bin although the merged /usr serves them from /usr/bin.
  owner=$(dpkg -S "$file" 2>/dev/null || dpkg -S "${file#/usr}" 2>/dev/null) ||
    { echo "no package provides $file" >&2; exit 1; }
  owner=${owner%%: *}
  grep -qxF "${owner%:*}" "$check/closure" ||
    { echo "$file comes from $owner, which vpn-kivo does not depend on" >&2; exit 1; }
done

step "what a launcher finds"
/usr/bin/python3 "$check/launcher.py" present

step "starting /usr/bin/vpn-kivo under Xvfb"
# In a network namespace of its own, so that the display's abstract socket is private to this
# check: nothing on the machine can reach it, and the app cannot reach another display.
written=$(mktemp)
unshare --net -- bash "$check/window.sh" "$check"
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
