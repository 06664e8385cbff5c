#!/usr/bin/env bash
# Builds VPN Kivo and runs it, against the bundled provider simulator unless the build names a
# real provider (KIVO_WEB_ORIGIN). Without a display it runs the app under Xvfb for a few seconds
# and writes a screenshot of its window instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"

build="$root/build/app"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF >/dev/null
origin=$(sed -n 's/^KIVO_WEB_ORIGIN:STRING=//p' "$build/CMakeCache.txt")
if [[ $origin == "https://vpn-kivo.example" ]]; then
  # The default provider is not a real one: the demo runs in the lab, where the tunnel is proven
  # by fetching the lab's own hosts.
  cmake -S "$root" -B "$build" \
    "-DKIVO_PROBE_URLS=https://internet.kivo-lab.example/;https://inner.kivo-lab.example/cdn-cgi/trace" >/dev/null
fi
cmake --build "$build" --target vpn-kivo
app="$build/src/vpn-kivo"

# With the default provider, run against the bundled simulator, in the lab.
if [[ $origin == "https://vpn-kivo.example" ]]; then
  exec bash "$root/tools/demo.sh" "$app" "${origin#https://}" "$@"
fi
exec bash "$root/tools/show.sh" "$app" "$@"
