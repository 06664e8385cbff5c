#!/usr/bin/env bash
# Runs the lab tests against APP: a lab of this run's own, the tests inside its client (in a mount
# namespace of their own, for the simulator's trust store), and the lab gone afterwards, also
# when a test fails.
#
# Usage: run_tests.sh APP [PYTEST ARG...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
app=$(realpath "$1")
shift
id="ctest-$$"
trap '[[ -n ${KIVO_LAB_KEEP:-} ]] || /usr/bin/python3 "$here/lab.py" down "$id"' EXIT
/usr/bin/python3 "$here/lab.py" up "$id"
/usr/bin/python3 "$here/lab.py" run "$id" unshare --mount --propagation private -- \
  env KIVO_APP="$app" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$here" "$@"
