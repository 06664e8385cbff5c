#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 and libFuzzer in build/fuzz/ and runs each for SECONDS
# (default 30), starting from its seed corpus in tests/fuzz/corpus/. New inputs collect in
# build/fuzz/corpus/, a crashing input in build/fuzz/crash-*. Usage: tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(callback_request retry_after provider_answer wireguard_configuration bridge_call)
fi

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKIVO_FUZZ=ON -DKIVO_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_targets

for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/$target.log"
  mkdir -p "$corpus"
  if ! "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/" "$corpus" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target failed; the input is in $build/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target ran $runs inputs in ${seconds}s without a finding"
done
