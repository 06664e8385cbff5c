#!/usr/bin/env bash
# Runs bench/lab_bench.py against APP inside a lab of its own, and takes the lab down afterwards.
#
# Usage: lab_bench.sh APP [--runs N] [--connects N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
app=$(realpath "$1")
shift
id="bench-$$"
trap '/usr/bin/python3 "$root/tests/lab/lab.py" down "$id"' EXIT
/usr/bin/python3 "$root/tests/lab/lab.py" up "$id"
/usr/bin/python3 "$root/tests/lab/lab.py" run "$id" unshare --mount --propagation private -- \
  env KIVO_APP="$app" /usr/bin/python3 "$root/bench/lab_bench.py" "$@"
