#!/usr/bin/env bash
# Regenerates the page's third-party and drawn assets under web/. Run by hand when one of them
# should change; the build only uses the committed files, so it needs no network.
#
#   web/assets/icon.png                 drawn here: tools/page-assets/icon.svg (rsvg-convert)
#   web/assets/providers/*.svg          bootstrap-icons (MIT), unchanged
#   web/Montserrat-{Light,SemiBold}.otf Montserrat from @expo-google-fonts/montserrat (SIL OFL 1.1),
#                                       converted from TrueType to CFF outlines with FontForge
#
# Needs: librsvg2-bin fontforge npm (Debian packages; npm reaches the npm registry).
set -euo pipefail

bootstrap_icons=bootstrap-icons@1.13.2
montserrat=@expo-google-fonts/montserrat@0.4.2

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
web=$root/web
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rsvg-convert -w 256 -h 256 "$here/icon.svg" -o "$web/assets/icon.png"

(cd "$work" && npm pack --silent "$bootstrap_icons" "$montserrat" >/dev/null)
mkdir "$work/icons" "$work/fonts"
tar -xzf "$work"/bootstrap-icons-*.tgz -C "$work/icons"
tar -xzf "$work"/expo-google-fonts-montserrat-*.tgz -C "$work/fonts"

mkdir -p "$web/assets/providers"
for name in google amazon apple; do
  cp "$work/icons/package/icons/$name.svg" "$web/assets/providers/$name.svg"
done
cp "$work/icons/package/LICENSE" "$web/licenses/bootstrap-icons.LICENSE.txt"

convert_font() {  # TrueType in, OpenType (CFF) out
  fontforge -quiet -lang=ff -c 'Open($1); Generate($2)' "$1" "$2" 2>/dev/null
}
convert_font "$work/fonts/package/300Light/Montserrat_300Light.ttf" "$web/Montserrat-Light.otf"
convert_font "$work/fonts/package/600SemiBold/Montserrat_600SemiBold.ttf" "$web/Montserrat-SemiBold.otf"
cp "$work/fonts/package/LICENSE_FONT" "$web/licenses/Montserrat.OFL.txt"
