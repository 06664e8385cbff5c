#!/usr/bin/env bash
# Runs the app against the bundled provider simulator, as root, inside the project's lab
# (tests/lab/lab.py): a real NetworkManager with strongSwan and a systemd user manager in private
# namespaces, next to a strongSwan gateway. The simulator's locations point at that gateway, so
# Connect raises a real IKEv2 tunnel. The provider's host name resolves to the simulator on the
# lab client's loopback, the simulator's CA is added to the trust store, and a private keyring
# holds the session. Nothing outside the namespaces changes, and the binary is the one users run.
#
# Usage (from tools/run.sh): demo.sh APP HOST [ARG...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lab="$root/tests/lab/lab.py"

if [[ $1 == --in-keyring-session ]]; then
  app=$2
  shift 2
  # The keyring session hides the system bus; the app and its worker need the lab's.
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket XDG_RUNTIME_DIR=/run/user/0
  if [[ -n $KIVO_DEMO_DISPLAY ]]; then
    export DISPLAY=$KIVO_DEMO_DISPLAY XAUTHORITY=$KIVO_DEMO_XAUTHORITY
  fi
  if [[ -n ${DISPLAY:-} ]] && xwininfo -root >/dev/null 2>&1; then
    echo "Demo provider: sign in with demo@vpn-kivo.example and the password demo-password."
  else
    # Nobody can type here: sign the demo account in and click Connect, so the screenshot shows
    # a tunnel proven over IPv4 and IPv6.
    curl -fsS -H 'Content-Type: application/json' -d '{"kind":"password"}' "$KIVO_DEMO_CONTROL/token" |
      /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["token"], end="")' |
      /usr/bin/python3 "$root/tests/fixtures/keyring_session.py" store rez.uvoriru.divuz access-token
    export KIVO_SHOW_CLICK="360 256"
  fi
  exec bash "$root/tools/show.sh" "$app" "$@"
fi

if [[ $1 == --in-lab ]]; then
  app=$2
  host=$3
  shift 3
  # The user's display, when there is one. Never otherwise: a headless Xvfb would put its socket
  # among the machine's own.
  if [[ -n $KIVO_DEMO_DISPLAY && -d /run/host-x11 ]]; then
    mount --bind /run/host-x11 /tmp/.X11-unix 2>/dev/null ||
      { mkdir -p /tmp/.X11-unix && mount --bind /run/host-x11 /tmp/.X11-unix; }
  fi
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
  /usr/bin/python3 "$lab" eap-password |
    /usr/bin/python3 "$root/tests/fixtures/provider_sim.py" --state-dir "$state/provider" \
      --host 127.0.0.1 --port 443 --hostname "$host" --lab-gateway gateway.kivo-lab.example \
      >/dev/null 2>&1 &
  sim_pid=$!
  for _ in $(seq 300); do [[ -s $state/provider/ready.json ]] && break; sleep 0.1; done
  [[ -s $state/provider/ready.json ]] || { echo "The provider simulator did not start" >&2; exit 1; }
  ca=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$state/provider/ready.json")
  control=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$state/provider/ready.json")
  cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$state/ca-certificates.crt"
  mount --bind "$state/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt

  export KIVO_DEMO_CONTROL="http://127.0.0.1:$control"
  /usr/bin/python3 "$root/tests/fixtures/keyring_session.py" run -- \
    bash "$root/tools/demo.sh" --in-keyring-session "$app" "$@"
  exit
fi

app=$1
host=$2
shift 2
id="demo-$$"
trap '/usr/bin/python3 "$lab" down "$id"' EXIT
/usr/bin/python3 "$lab" up "$id"
# The keyring session gives the app a fresh HOME and no DISPLAY: hand the display over.
export KIVO_DEMO_DISPLAY=${DISPLAY:-} KIVO_DEMO_XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
/usr/bin/python3 "$lab" run "$id" unshare --mount --propagation private -- \
  bash "$root/tools/demo.sh" --in-lab "$app" "$host" "$@"
