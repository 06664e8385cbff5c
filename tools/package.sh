#!/usr/bin/env bash
# Builds the Debian package out/vpn-kivo_<version>_<arch>.deb from a hardened release build for
# the provider the build configuration names, and prints its path. Arguments go to CMake's
# configure step, e.g. -DKIVO_WEB_ORIGIN=https://vpn.example.com (see docs/provider.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Standard output carries the package's path alone, so callers can take it; the rest goes to
# standard error.
exec 3>&1 1>&2
bash "$root/tools/setup.sh"

# Debian's hardening flags (stack protector, fortified functions, full RELRO, immediate
# binding) on top of the release build; a build directory of its own keeps tools/run.sh's builds
# from recompiling.
build="$root/build/package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  "$@" >/dev/null
cmake --build "$build"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
origin=$(cache_value KIVO_WEB_ORIGIN)
support=$(cache_value KIVO_SUPPORT_EMAIL)
arch=$(dpkg --print-architecture)
generated="$build/packaging"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The layout dpkg-shlibdeps expects: a source tree with the package installed under debian/.
stage="$work/debian/vpn-kivo"
umask 022
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
# As dh_strip does: no debug symbols, no compiler notes.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/vpn-kivo"
docs="$stage/usr/share/doc/vpn-kivo"
install -d "$docs"
install -m 644 "$generated/copyright" "$docs/copyright"
gzip -9n <"$generated/changelog" >"$docs/changelog.gz"
gzip -9n "$stage/usr/share/man/man1/vpn-kivo.1"

install -d "$stage/DEBIAN"
printf 'Source: vpn-kivo\n\nPackage: vpn-kivo\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O debian/vpn-kivo/usr/bin/vpn-kivo | sed -n 's/^shlibs:Depends=//p')

# What the program and its session worker start (nmcli with the strongSwan plug-in and its EAP
# methods, systemd-run and systemctl for the user timers, curl, ip, the worker's Python modules,
# xdg-open for links) and libcurl, which the program loads with its first request (7.85 for
# CURLOPT_PROTOCOLS_STR), are no shared-library dependencies the tools can see, so they are
# named here.
runtime="libcurl4 (>= 7.85.0), python3, python3-gi, gir1.2-nm-1.0, python3-cryptography, network-manager,"
runtime+=" network-manager-strongswan, libcharon-extauth-plugins, curl, iproute2, systemd, xdg-utils"

(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: vpn-kivo
Version: $version
Architecture: $arch
Maintainer: VPN Kivo <$support>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, $runtime
Recommends: gnome-keyring | keepassxc
Section: net
Priority: optional
Homepage: $origin/
Description: desktop client for your VPN provider
 VPN Kivo connects this computer to the servers of your VPN provider: sign in
 with the account's e-mail and password or through the browser, pick a
 location and a protocol (IKEv2 or WireGuard) and connect with one button.
 .
 Each connection is a temporary NetworkManager profile that a session worker
 removes again when the program ends, the worker stops or Internet access is
 lost. The session and the WireGuard device key live only in the desktop's
 Secret Service keyring.
CONTROL

mkdir -p "$root/out"
deb="$root/out/vpn-kivo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb" >&3
