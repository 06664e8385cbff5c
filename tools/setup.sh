#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, as root. Quick and quiet when
# everything is there already.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  googletest libgtest-dev
  # the page's fonts are cut down to what a browser draws with them at build time
  python3-fonttools
  # the start-up benchmark's observer of the display (bench/floor)
  libx11-dev libxdamage-dev
  # a display for the app and its tests; Mesa's software driver or the web process aborts
  xvfb xauth libgl1-mesa-dri fonts-dejavu-core x11-utils xdotool
  # end-to-end tests and screenshots
  webkit2gtk-driver python3 python3-pytest python3-selenium python3-gi gir1.2-gtk-3.0
  # property-based tests of the worker's input rules
  python3-hypothesis
  # the keyring (libsecret) and its tests: a private session bus with a real gnome-keyring
  libsecret-1-dev dbus gnome-keyring libglib2.0-bin
  # the provider simulator makes a test CA per run; its tests also reach it with curl
  python3-cryptography curl
  # the session worker's WireGuard profile is built with the libnm typelib in its tests
  gir1.2-nm-1.0
  # page tests and screenshots: the browser playwright-core drives, colour emoji, Arial's metrics
  chromium fonts-noto-color-emoji fonts-liberation
  # the Debian package: icons rendered from the drawing, and the checks of the package and its
  # desktop entry and AppStream record
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream
  # fuzz targets: clang with libFuzzer
  clang-19 libclang-rt-19-dev
  # the lab (tests/lab): NetworkManager with the strongSwan plug-in, a strongSwan gateway, a
  # systemd user manager and its bus; run only inside the lab's namespaces, never started here
  network-manager network-manager-strongswan strongswan-nm strongswan-charon strongswan-swanctl
  libcharon-extauth-plugins libcharon-extra-plugins libstrongswan-standard-plugins
  libstrongswan-extra-plugins systemd dbus-user-session polkitd openssl iproute2
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Several builds may set up at once on one machine: wait for dpkg's lock instead of failing.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # Packages such as NetworkManager and strongSwan would start their daemons on this machine:
  # deny every service start for the install, unless a policy is in place already.
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    status=$?
  [[ -z $own_policy ]] || rm -f "$policy"
  ((status == 0)) || exit "$status"
fi
# The lab's daemons run only in its own network namespaces, never in this machine's.
for daemon in NetworkManager charon charon-nm charon-systemd; do
  if pgrep -x "$daemon" --ns $$ --nslist net >/dev/null; then
    echo "$daemon runs on this machine; the lab needs it to run in its namespaces only" >&2
    exit 1
  fi
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f $root/package-lock.json ]]; then
  # npm ci only when the lock file changed since the last install.
  if ! cmp -s "$root/package-lock.json" "$root/node_modules/.kivo-installed-lock" 2>/dev/null; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/package-lock.json" "$root/node_modules/.kivo-installed-lock"
  fi
fi
