#!/usr/bin/env bash
# Builds and runs every test: the full suite in a test build (warnings are errors), the fuzz
# targets for 30 seconds each, the Debian package's checks, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"

test_build="$root/build/test"
cmake -S "$root" -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIVO_WERROR=ON -DKIVO_AUTOMATION=ON \
  "-DKIVO_PROBE_URLS=https://internet.kivo-lab.example/;https://inner.kivo-lab.example/cdn-cgi/trace" >/dev/null
cmake --build "$test_build"
ctest --test-dir "$test_build" --output-on-failure

# Each parser of outside input under libFuzzer for a bounded time.
bash "$root/tools/fuzz.sh" 30

# The Debian package from a hardened release build: lintian (as an unprivileged user, as it
# prefers), then an install, a start and a purge in a throw-away root.
deb=$(bash "$root/tools/package.sh")
# The unprivileged user may not reach into this checkout: lintian gets a copy of its own.
lint_dir=$(mktemp -d)
chmod 755 "$lint_dir"
install -m 644 "$deb" "$lint_dir/"
(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp \
  lintian --fail-on error,warning "$lint_dir/$(basename "$deb")")
rm -rf "$lint_dir"
bash "$root/tests/package/install.sh" "$deb"

asan_build="$root/build/asan"
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKIVO_WERROR=ON -DKIVO_SANITIZE=ON >/dev/null
cmake --build "$asan_build" --target unit_tests
ctest --test-dir "$asan_build" -L unit --output-on-failure
