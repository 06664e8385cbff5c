"""Inside the virtual machine: a WireGuard session through the real session worker, the real
NetworkManager and a kernel with WireGuard, against a peer in a network namespace of the guest.

Started once by kivo-wireguard-test.service after NetworkManager; it plays the app's part (the
worker's parent): it hands the worker its input on standard input, reads the result line, checks
the tunnel independently, ends the session with SIGTERM as the app's exit would, and prints one
line "KIVO-WIREGUARD-RESULT <json>" on the serial console. The host side is wireguard_vm.sh.
"""

import base64
import json
import os
import select
import signal
import subprocess
import sys
import time
import uuid as uuids

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

WORKER = "/opt/kivo/vpn-session.py"
CONSOLE = "/dev/ttyS0"
ENVIRONMENT = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "XDG_RUNTIME_DIR": "/run/user/0",
    "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/0/bus",
    "HOME": "/root",
}
checks = {}


def say(text):
    print(text, flush=True)
    try:
        with open(CONSOLE, "w") as console:
            console.write(text + "\n")
    except OSError:
        pass


def run(*argv, stdin=None, check=True):
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=ENVIRONMENT)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


def succeeds(*argv):
    return subprocess.run(argv, capture_output=True, env=ENVIRONMENT).returncode == 0


def command_lines():
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as line:
                yield line.read().decode(errors="replace")
        except OSError:
            pass


def key_pair():
    private = x25519.X25519PrivateKey.generate()
    raw = private.private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()
    )
    public = private.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    return base64.b64encode(raw).decode(), base64.b64encode(public).decode()


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.5)
    raise RuntimeError("timed out waiting for " + what)


def peer(client_public):
    """The far end: a namespace "peer" behind a veth pair, holding wg0 and a web server that the
    probes reach without the tunnel (198.18.0.2) and through it (10.66.0.1, fd00:66::1)."""
    peer_private, peer_public = key_pair()
    run("ip", "netns", "add", "peer")
    run("ip", "link", "add", "kv-host", "type", "veth", "peer", "name", "kv-peer")
    run("ip", "link", "set", "kv-peer", "netns", "peer")
    run("ip", "address", "add", "198.18.0.1/24", "dev", "kv-host")
    run("ip", "link", "set", "kv-host", "up")
    inside = ("ip", "netns", "exec", "peer")
    run(*inside, "ip", "link", "set", "lo", "up")
    run(*inside, "ip", "address", "add", "198.18.0.2/24", "dev", "kv-peer")
    run(*inside, "ip", "link", "set", "kv-peer", "up")
    run(*inside, "ip", "link", "add", "wg0", "type", "wireguard")
    run(*inside, "wg", "set", "wg0", "private-key", "/dev/stdin", "listen-port", "51820",
        "peer", client_public, "allowed-ips", "10.66.0.2/32,fd00:66::2/128", stdin=peer_private)
    run(*inside, "ip", "address", "add", "10.66.0.1/24", "dev", "wg0")
    run(*inside, "ip", "-6", "address", "add", "fd00:66::1/64", "dev", "wg0", "nodad")
    run(*inside, "ip", "link", "set", "wg0", "up")
    os.makedirs("/srv/kivo", exist_ok=True)
    with open("/srv/kivo/index.html", "w") as page:
        page.write("through\n")
    subprocess.Popen(
        [*inside, "python3", "-m", "http.server", "8080", "--bind", "::", "--directory",
         "/srv/kivo"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENVIRONMENT,
    )
    wait_for("the peer's web server", lambda: succeeds("curl", "-sf", "-o", "/dev/null",
                                                       "http://198.18.0.2:8080/"), 30)
    return peer_public


def session():
    started = time.monotonic()
    wait_for("NetworkManager", lambda: succeeds("nmcli", "-t", "general", "status"), 120)
    run("systemctl", "start", "user@0.service")
    wait_for("the user manager's bus", lambda: os.path.exists("/run/user/0/bus"), 60)

    client_private, client_public = key_pair()
    peer_public = peer(client_public)
    profile = str(uuids.uuid4())
    interface = "vpwg" + profile.replace("-", "")[:10]
    data = {
        "addresses": ["10.66.0.2/24", "fd00:66::2/64"],
        "allowedIps": ["10.66.0.0/24", "fd00:66::/64"],
        "dns": [],
        # The "+" form the back end accepts and libnm does not: the worker must normalise it.
        "endpoint": "198.18.0.2:+51820",
        "ipv6Enabled": True,
        "persistentKeepalive": 25,
        "serverPublicKey": peer_public,
    }
    line = json.dumps(
        {"data": data, "private_key": client_private, "protocol": "wireguard"},
        separators=(",", ":"), sort_keys=True,
    )
    worker_started = time.monotonic()
    worker = subprocess.Popen(
        ["/usr/bin/python3", WORKER, "--session", profile],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env=ENVIRONMENT,
    )
    worker.stdin.write((line + "\n").encode())
    worker.stdin.close()
    ready, _, _ = select.select([worker.stdout], [], [], 120)
    result = json.loads(worker.stdout.readline()) if ready else None
    checks["worker_result"] = result
    checks["worker_seconds"] = round(time.monotonic() - worker_started, 1)
    checks["seconds_since_start"] = round(time.monotonic() - started, 1)
    checks["argv_without_key"] = all(client_private not in line for line in command_lines())

    active = run("nmcli", "-t", "-f", "TYPE,UUID", "connection", "show", "--active")
    checks["active_in_networkmanager"] = ("wireguard:" + profile) in active.splitlines()
    checks["fetch_through_tunnel_ipv4"] = subprocess.run(
        ["curl", "-sf", "--max-time", "5", "--interface", interface, "http://10.66.0.1:8080/"],
        capture_output=True, text=True, env=ENVIRONMENT,
    ).stdout == "through\n"
    checks["fetch_through_tunnel_ipv6"] = subprocess.run(
        ["curl", "-sf", "--max-time", "5", "--interface", interface, "http://[fd00:66::1]:8080/"],
        capture_output=True, text=True, env=ENVIRONMENT,
    ).stdout == "through\n"
    transfer = run("ip", "netns", "exec", "peer", "wg", "show", "wg0", "transfer").split()
    checks["peer_received_bytes"] = int(transfer[1]) if len(transfer) == 3 else 0
    checks["endpoint_in_kernel"] = run("wg", "show", interface, "endpoints").split()[-1:] == [
        "198.18.0.2:51820"
    ]

    worker.send_signal(signal.SIGTERM)
    try:
        worker.wait(30)
    except subprocess.TimeoutExpired:
        worker.kill()
    checks["profile_removed"] = not succeeds("nmcli", "connection", "show", "uuid", profile)
    checks["interface_removed"] = not os.path.exists("/sys/class/net/" + interface)


def main():
    kernel = os.uname().release
    checks["kernel"] = kernel
    try:
        session()
        passed = (
            checks["worker_result"]
            == {"connected": True, "ipv4": True, "ipv6": True, "protocol": "wireguard"}
            and all(checks[name] for name in (
                "argv_without_key", "active_in_networkmanager", "fetch_through_tunnel_ipv4",
                "fetch_through_tunnel_ipv6", "peer_received_bytes", "endpoint_in_kernel",
                "profile_removed", "interface_removed"))
        )
    except Exception as error:  # the host needs one answer whatever went wrong
        checks["error"] = repr(error)
        passed = False
    checks["passed"] = passed
    say("KIVO-WIREGUARD-RESULT " + json.dumps(checks, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
