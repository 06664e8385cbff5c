#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, as root. Quick and quiet when
# everything is there already.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  googletest libgtest-dev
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
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f $root/package-lock.json ]]; then
  # npm ci only when the lock file changed since the last install.
  if ! cmp -s "$root/package-lock.json" "$root/node_modules/.kivo-installed-lock" 2>/dev/null; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/package-lock.json" "$root/node_modules/.kivo-installed-lock"
  fi
fi
