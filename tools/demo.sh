#!/usr/bin/env bash
# Runs the app against the bundled provider simulator, as root, inside private mount and network
# namespaces made by tools/run.sh (unshare): the provider's host name resolves to the simulator on
# this namespace's loopback, the simulator's CA is added to the trust store, and a private keyring
# holds the session. Nothing outside the namespaces changes, and the binary is the one users run.
#
# Usage (from tools/run.sh): unshare --mount --net --fork -- bash demo.sh APP HOST [ARG...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $1 == --in-keyring-session ]]; then
  app=$2
  shift 2
  if [[ -n $KIVO_DEMO_DISPLAY ]]; then
    export DISPLAY=$KIVO_DEMO_DISPLAY XAUTHORITY=$KIVO_DEMO_XAUTHORITY
  fi
  if [[ -n ${DISPLAY:-} ]] && xwininfo -root >/dev/null 2>&1; then
    echo "Demo provider: sign in with demo@vpn-kivo.example and the password demo-password."
  else
    # Nobody can type here: sign the demo account in, so the screenshot shows its locations.
    curl -fsS -H 'Content-Type: application/json' -d '{"kind":"password"}' "$KIVO_DEMO_CONTROL/token" |
      /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["token"], end="")' |
      /usr/bin/python3 "$root/tests/fixtures/keyring_session.py" store rez.uvoriru.divuz access-token
  fi
  exec bash "$root/tools/show.sh" "$app" "$@"
fi

app=$1
host=$2
shift 2

mount --make-rprivate /
ip link set lo up

state=$(mktemp -d /tmp/kivo-demo.XXXXXX)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

/usr/bin/python3 "$root/tests/fixtures/provider_sim.py" --state-dir "$state/provider" \
  --host 127.0.0.1 --port 443 --hostname "$host" >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 300); do [[ -s $state/provider/ready.json ]] && break; sleep 0.1; done
[[ -s $state/provider/ready.json ]] || { echo "The provider simulator did not start" >&2; exit 1; }
ca=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$state/provider/ready.json")
control=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$state/provider/ready.json")

printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$host" >"$state/hosts"
mount --bind "$state/hosts" /etc/hosts
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$state/ca-certificates.crt"
mount --bind "$state/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt

# The keyring session gives the app a fresh HOME and no DISPLAY: hand the display over.
export KIVO_DEMO_DISPLAY=${DISPLAY:-} KIVO_DEMO_XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
export KIVO_DEMO_CONTROL="http://127.0.0.1:$control"
/usr/bin/python3 "$root/tests/fixtures/keyring_session.py" run -- \
  bash "$root/tools/demo.sh" --in-keyring-session "$app" "$@"
