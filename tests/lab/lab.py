#!/usr/bin/python3
"""The project's lab: a real NetworkManager with strongSwan, a strongSwan IKEv2 gateway and a
systemd user manager, each in private namespaces, so the real app can raise a real tunnel.

  lab.py up ID          start the lab ID (again: nothing happens while it runs)
  lab.py down ID        end everything of lab ID and remove its files (again: nothing happens)
  lab.py run ID CMD...  run CMD in the client, the desktop, with the lab's environment
  lab.py gw ID CMD...   run CMD in the gateway
  lab.py eap-password   print the gateway's EAP password (for the demo's simulator)

Three hosts, joined by veth pairs that are made inside the namespaces, so the machine's own
interfaces, routes, /etc and services never change:

  client  198.18.0.2 ── 198.18.0.1  gateway  198.19.0.1 ── 198.19.0.2  inner
  (NetworkManager, charon-nm,       (IKEv2 responder at 198.18.1.1,   (HTTPS at
   systemd --user, the app)          "the Internet" at 198.18.1.2)     198.19.0.2, fd6b:1::2)

Each host's PID 1 is a small reaper in its own PID, mount, UTS and network namespace: killing
it ends everything inside. The inner host routes only the tunnel's address pools back, so it
answers only through the tunnel. The gateway's IKE endpoint sits behind its router, not on the
client's LAN, where charon-nm would route it into the tunnel.
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
PYTHON = "/usr/bin/python3"

# The EAP account of the lab gateway: the demo account's e-mail address, with a password that
# holds every character nmcli's secret file treats specially.
EAP_USER = "demo@vpn-kivo.example"
EAP_PASSWORD = " k\\iv,o=l:a#b\u00fc "
GATEWAY = "gateway.kivo-lab.example"
INTERNET = "internet.kivo-lab.example"
INNER = "inner.kivo-lab.example"
PROVIDER = "vpn-kivo.example"
# The probe URLs a lab build compiles in: "the Internet" first, then the inner host.
PROBE_URLS = f"https://{INTERNET}/;https://{INNER}/cdn-cgi/trace"
ADDRESSES = {
    "client": "198.18.0.2",
    "gateway_lan": "198.18.0.1",
    "ike": "198.18.1.1",
    "internet": "198.18.1.2",
    "gateway_inner": "198.19.0.1",
    "inner": "198.19.0.2",
    "gateway_inner6": "fd6b:1::1",
    "inner6": "fd6b:1::2",
}
POOL4 = "198.18.2.0/24"
POOL6 = "fd6b:2::/112"
NSENTER = ["nsenter", "--net", "--mount", "--pid", "--uts", "--cgroup"]


def root_of(lab_id):
    if not lab_id.replace("-", "").isalnum():
        raise SystemExit("a lab ID is letters, digits and hyphens")
    return Path("/var/tmp") / ("kivo-lab-" + lab_id)


def sh(*argv, check=True, **options):
    return subprocess.run(list(argv), check=check, **options)


def state(root):
    try:
        return json.loads((root / "state.json").read_text())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def enter(pid):
    return NSENTER + ["--target", str(pid), "--"]


def host(root, name, *argv, check=True, **options):
    """Runs argv in one of the lab's hosts and waits for it."""
    return sh(*enter(state(root)[name]), *argv, check=check, **options)


def spawn(root, name, argv, log, env=None):
    """Starts a daemon in a host; it is re-parented to that host's reaper at once, so nothing of
    it stays a child of this process."""
    line = " ".join(shlex.quote(a) for a in argv)
    script = f"setsid {line} </dev/null >>{shlex.quote(str(root / 'logs' / log))} 2>&1 &"
    sh(*enter(state(root)[name]), "env", *(env or []), "sh", "-c", script)


def wait_for(what, condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("the lab did not come up: no " + what)
        time.sleep(0.05)


# --- files -----------------------------------------------------------------------------------


def certificates(root):
    """A CA for this run, the gateway's certificate and one TLS certificate for the lab's web
    hosts. Keys stay in the lab's directory, which only root can read."""
    pki = root / "pki"
    pki.mkdir()

    def openssl(*argv):
        sh("openssl", *argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(pki / "ca-key.pem"), "-out", str(pki / "ca.pem"), "-days", "2",
            "-subj", "/CN=VPN Kivo lab CA")
    for name, names in (("gateway", [GATEWAY, PROVIDER]), ("web", [INTERNET, INNER])):
        extensions = pki / f"{name}.ext"
        extensions.write_text(
            "subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n"
            "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"
        )
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(pki / f"{name}-key.pem"), "-out", str(pki / f"{name}.csr"),
                "-subj", "/CN=" + names[0])
        openssl("x509", "-req", "-in", str(pki / f"{name}.csr"), "-CA", str(pki / "ca.pem"),
                "-CAkey", str(pki / "ca-key.pem"), "-CAcreateserial", "-days", "2",
                "-extfile", str(extensions), "-out", str(pki / f"{name}.pem"))
    # charon-nm reads CAs from /etc/ssl/certs by hash; curl reads the bundle.
    certs = root / "etc" / "ssl-certs"
    shutil.copytree("/etc/ssl/certs", certs, symlinks=True)
    shutil.copy(pki / "ca.pem", certs / "kivo-lab-ca.pem")
    digest = sh("openssl", "x509", "-hash", "-noout", "-in", str(pki / "ca.pem"),
                capture_output=True, text=True).stdout.strip()
    os.symlink("kivo-lab-ca.pem", certs / f"{digest}.0")
    bundle = certs / "ca-certificates.crt"
    text = Path("/etc/ssl/certs/ca-certificates.crt").read_text() + (pki / "ca.pem").read_text()
    bundle.unlink()
    bundle.write_text(text)


def client_files(root):
    etc = root / "etc"
    nm = etc / "NetworkManager"
    (nm / "system-connections").mkdir(parents=True)
    (nm / "conf.d").mkdir()
    (nm / "dispatcher.d").mkdir()
    (nm / "VPN").mkdir()
    (nm / "NetworkManager.conf").write_text(
        "[main]\nplugins=keyfile\nno-auto-default=*\ndns=none\nrc-manager=unmanaged\n"
        "hostname-mode=none\n\n[keyfile]\nunmanaged-devices=except:interface-name:kl0;"
        "except:interface-name:vpwg*;except:type:wireguard\n\n[logging]\nlevel=INFO\n"
    )
    uplink = nm / "system-connections" / "kivo-lab-uplink.nmconnection"
    uplink.write_text(
        "[connection]\nid=kivo-lab-uplink\nuuid=6d3c3b0e-1b7c-4a55-9a51-6a1d3e0c0b01\n"
        "type=ethernet\ninterface-name=kl0\nautoconnect=true\n\n[ipv4]\nmethod=manual\n"
        f"address1={ADDRESSES['client']}/24,{ADDRESSES['gateway_lan']}\n\n[ipv6]\nmethod=disabled\n"
    )
    uplink.chmod(0o600)
    (root / "var-lib-nm").mkdir()
    (etc / "hosts").write_text(
        "127.0.0.1 localhost\n::1 localhost\n"
        f"127.0.0.1 {PROVIDER}\n{ADDRESSES['ike']} {GATEWAY}\n{ADDRESSES['internet']} {INTERNET}\n"
        f"{ADDRESSES['inner']} {INNER}\n{ADDRESSES['inner6']} {INNER}\n"
    )
    (etc / "resolv.conf").write_text("# the lab resolves names from /etc/hosts only\n")
    load = ("aes rc2 sha2 sha1 md5 mgf1 random nonce x509 revocation constraints pkcs1 pkcs7 pem "
            "openssl gcrypt pkcs8 fips-prf gmp curve25519 xcbc cmac hmac kdf ctr ccm gcm drbg "
            "kernel-libipsec kernel-netlink socket-default eap-identity eap-md5 eap-gtc "
            "eap-mschapv2")
    # Marked IKE and ESP packets skip the tunnel's routing table, or they would loop into it.
    (etc / "strongswan.conf").write_text(
        "charon-nm {\n  load = " + load + "\n  plugins {\n"
        "    kernel-netlink {\n      fwmark = !0x42\n    }\n"
        "    socket-default {\n      fwmark = 0x42\n    }\n"
        "    kernel-libipsec {\n      allow_peer_ts = yes\n    }\n  }\n}\n"
    )
    (etc / "system-bus.conf").write_text(
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>\n'
        "  <type>system</type>\n  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
        "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
        '    <allow user="*"/>\n    <allow own="*"/>\n    <allow send_destination="*"/>\n'
        '    <allow receive_sender="*"/>\n  </policy>\n</busconfig>\n'
    )


def gateway_files(root):
    gateway = root / "gateway"
    (gateway / "swanctl" / "x509").mkdir(parents=True)
    (gateway / "swanctl" / "private").mkdir()
    shutil.copy(root / "pki" / "gateway.pem", gateway / "swanctl" / "x509" / "gateway.pem")
    shutil.copy(root / "pki" / "gateway-key.pem", gateway / "swanctl" / "private" / "gateway.pem")
    load = ("aes sha2 sha1 md5 random nonce x509 revocation constraints pubkey pkcs1 pkcs8 pem "
            "openssl gcrypt gmp curve25519 hmac kdf gcm drbg attr kernel-libipsec kernel-netlink "
            "socket-default vici eap-identity eap-mschapv2")
    (gateway / "strongswan.conf").write_text(
        "charon {\n  load = " + load + "\n  filelog {\n    stderr {\n      default = 1\n"
        "    }\n  }\n  plugins {\n    kernel-libipsec {\n      allow_peer_ts = yes\n    }\n"
        "    vici {\n      socket = unix:///run/charon.vici\n    }\n  }\n}\n"
        "swanctl {\n  socket = unix:///run/charon.vici\n}\n"
    )
    secret = "0x" + EAP_PASSWORD.encode().hex()
    (gateway / "swanctl" / "swanctl.conf").write_text(
        "connections {\n  lab {\n    version = 2\n    encap = yes\n"
        f"    local_addrs = {ADDRESSES['ike']}\n    pools = pool4, pool6\n"
        "    send_certreq = no\n"
        "    local {\n      auth = pubkey\n      certs = gateway.pem\n"
        f"      id = {PROVIDER}\n    }}\n"
        "    remote {\n      auth = eap-mschapv2\n      eap_id = %any\n    }\n"
        "    children {\n      lab {\n        local_ts = 0.0.0.0/0, ::/0\n"
        "        esp_proposals = aes256gcm16, aes128gcm16, default\n      }\n    }\n"
        "  }\n}\n"
        f"pools {{\n  pool4 {{\n    addrs = {POOL4}\n  }}\n  pool6 {{\n    addrs = {POOL6}\n  }}\n}}\n"
        f"secrets {{\n  eap-demo {{\n    id = {EAP_USER}\n    secret = {secret}\n  }}\n}}\n"
    )
    (gateway / "swanctl" / "swanctl.conf").chmod(0o600)


# --- hosts -----------------------------------------------------------------------------------


REAPER = (
    "import os, signal, time\n"
    "signal.signal(signal.SIGTERM, lambda *_: os._exit(0))\n"
    "while True:\n"
    "    try:\n"
    "        os.wait()\n"
    "    except ChildProcessError:\n"
    "        time.sleep(0.5)\n"
)


def start_host(root, name, cgroup=None):
    """A reaper as PID 1 of fresh namespaces; returns its process id as the machine sees it."""
    # The client's systemd user manager needs a cgroup tree of its own to manage.
    enter_cgroup = f"echo $$ >{cgroup}/cgroup.procs && " if cgroup else ""
    command = (
        f"{enter_cgroup}exec unshare --net --mount --pid --uts --cgroup --fork --mount-proc "
        f"--propagation private {PYTHON} -c {shlex.quote(REAPER)}"
    )
    launcher = subprocess.Popen(
        ["setsid", "sh", "-c", command + " </dev/null >/dev/null 2>&1 & echo $!"],
        stdout=subprocess.PIPE, text=True,
    )
    unshare_pid = int(launcher.communicate()[0].strip())

    def child():
        try:
            return int(Path(f"/proc/{unshare_pid}/task/{unshare_pid}/children").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            return None

    wait_for(name + " namespace", lambda: child() is not None)
    return child()


def up(lab_id):
    root = root_of(lab_id)
    current = state(root)
    if current and all(alive(current[n]) for n in ("client", "gateway", "inner")):
        return
    if root.exists():
        down(lab_id)
    root.mkdir(mode=0o700, parents=True)
    (root / "logs").mkdir()
    certificates(root)
    client_files(root)
    gateway_files(root)
    cgroup = Path("/sys/fs/cgroup/unified") if Path("/sys/fs/cgroup/unified").is_dir() else Path(
        "/sys/fs/cgroup")
    cgroup = cgroup / ("kivo-lab-" + lab_id)
    cgroup.mkdir(exist_ok=True)
    record = {"cgroup": str(cgroup)}
    (root / "state.json").write_text(json.dumps(record))
    for name in ("client", "gateway", "inner"):
        record[name] = start_host(root, name, cgroup if name == "client" else None)
        (root / "state.json").write_text(json.dumps(record))
    links(root)
    client(root)
    gateway(root)
    inner(root)
    wait_ready(root)


def links(root):
    pids = state(root)
    # Only the network namespace is entered: the peer's process id is the machine's.
    for near, end, far, peer in (("client", "kl0", "gateway", "kg0"), ("gateway", "ki0", "inner", "kn0")):
        sh("nsenter", "--net", "--target", str(pids[near]), "--", "ip", "link", "add", end,
           "type", "veth", "peer", "name", peer, "netns", str(pids[far]))
    for name, hostname in (("client", "kivo-lab-client"), ("gateway", "kivo-lab-gateway"),
                           ("inner", "kivo-lab-inner")):
        host(root, name, "hostname", hostname)
        host(root, name, "ip", "link", "set", "lo", "up")
    a = ADDRESSES
    gateway_script = f"""
set -e
sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
ip address add {a['gateway_lan']}/24 dev kg0
ip address add {a['ike']}/32 dev lo
ip address add {a['internet']}/32 dev lo
ip link set kg0 up
ip address add {a['gateway_inner']}/24 dev ki0
ip -6 address add {a['gateway_inner6']}/64 dev ki0 nodad
ip link set ki0 up
"""
    host(root, "gateway", "sh", "-c", gateway_script)
    inner_script = f"""
set -e
ip address add {a['inner']}/24 dev kn0
ip -6 address add {a['inner6']}/64 dev kn0 nodad
ip link set kn0 up
ip route add {POOL4} via {a['gateway_inner']}
ip -6 route add {POOL6} via {a['gateway_inner6']}
"""
    host(root, "inner", "sh", "-c", inner_script)


def client(root):
    etc = root / "etc"
    logs = root / "logs"
    (logs / "console.log").touch()
    q = shlex.quote
    script = f"""
set -e
mount --bind {q(str(etc / 'NetworkManager'))} /etc/NetworkManager
mount --bind {q(str(root / 'var-lib-nm'))} /var/lib/NetworkManager 2>/dev/null || {{
  mkdir -p /var/lib/NetworkManager; mount --bind {q(str(root / 'var-lib-nm'))} /var/lib/NetworkManager; }}
mount --bind {q(str(etc / 'ssl-certs'))} /etc/ssl/certs
mount --bind {q(str(etc / 'hosts'))} /etc/hosts
mount --bind {q(str(etc / 'resolv.conf'))} /etc/resolv.conf
mount --bind {q(str(etc / 'strongswan.conf'))} /etc/strongswan.conf
mount --bind {q(str(logs / 'console.log'))} /dev/console
mount -t sysfs -o ro sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -t tmpfs -o mode=755 tmpfs /run
# The desktop's X sockets, kept before /tmp turns private, for a demo on the user's display.
if [ -d /tmp/.X11-unix ]; then mkdir /run/host-x11; mount --bind /tmp/.X11-unix /run/host-x11; fi
{private_tmp(root, "client")}
mkdir -p /run/dbus /run/systemd/system /run/user/0 /run/NetworkManager
chmod 700 /run/user/0
"""
    host(root, "client", "sh", "-c", script)
    spawn(root, "client", ["dbus-daemon", "--nofork", "--nopidfile",
                           "--config-file=" + str(etc / "system-bus.conf")], "system-bus.log")
    wait_for("system bus", lambda: host(root, "client", "test", "-S",
                                        "/run/dbus/system_bus_socket", check=False).returncode == 0)
    spawn(root, "client", ["NetworkManager", "--no-daemon", "--debug"], "NetworkManager.log")
    spawn(root, "client", ["systemd", "--user"], "systemd-user.log",
          env=["XDG_RUNTIME_DIR=/run/user/0", "HOME=/root"])


def private_tmp(root, name):
    """Shell lines that give a namespace a /tmp of its own. A checkout under /tmp (a CI clone, say)
    stays where it is inside, as the programs and tests run from there."""
    if not REPO.is_relative_to("/tmp"):
        return "mount -t tmpfs -o mode=1777 tmpfs /tmp"
    keep = root / ("host-tmp-" + name)
    return "\n".join([
        f"mkdir -p {shlex.quote(str(keep))}",
        f"mount --bind /tmp {shlex.quote(str(keep))}",
        "mount -t tmpfs -o mode=1777 tmpfs /tmp",
        f"mkdir -p {shlex.quote(str(REPO))}",
        f"mount --bind {shlex.quote(str(keep / REPO.relative_to('/tmp')))} {shlex.quote(str(REPO))}",
        f"umount -l {shlex.quote(str(keep))}",
    ])


def gateway(root):
    directory = root / "gateway"
    script = f"""
set -e
mount -t tmpfs -o mode=755 tmpfs /run
{private_tmp(root, "gateway")}
"""
    host(root, "gateway", "sh", "-c", script)
    environment = ["STRONGSWAN_CONF=" + str(directory / "strongswan.conf"),
                   "SWANCTL_DIR=" + str(directory / "swanctl")]
    spawn(root, "gateway", ["/usr/lib/ipsec/charon"], "charon.log", env=environment)
    wait_for("gateway's control socket", lambda: host(
        root, "gateway", "test", "-S", "/run/charon.vici", check=False).returncode == 0)
    host(root, "gateway", "env", *environment, "swanctl", "--load-all", "--noprompt",
         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    serve(root, "gateway", ADDRESSES["internet"], "internet")


def inner(root):
    host(root, "inner", "sh", "-c", "set -e\n" + private_tmp(root, "inner"))
    serve(root, "inner", "::", "inner")


def serve(root, name, address, log):
    spawn(root, name, [PYTHON, str(HERE / "web_host.py"), address,
                       str(root / "pki" / "web.pem"), str(root / "pki" / "web-key.pem")],
          log + "-https.log")


def wait_ready(root):
    def client_ok(*argv):
        return host(root, "client", *argv, check=False, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode == 0

    wait_for("active uplink", lambda: client_ok(
        "sh", "-c", "nmcli -t -f DEVICE,STATE device | grep -qx kl0:connected"), 30)
    wait_for("Internet host", lambda: client_ok(
        "curl", "--silent", "--fail", "--max-time", "2", "--output", "/dev/null",
        f"https://{INTERNET}/"), 30)
    wait_for("systemd user manager", lambda: client_ok(
        "env", "XDG_RUNTIME_DIR=/run/user/0", "systemctl", "--user", "is-system-running",
        "--wait"), 30)


def down(lab_id):
    root = root_of(lab_id)
    record = state(root) or {}
    for name in ("client", "gateway", "inner"):
        pid = record.get(name)
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
    for name in ("client", "gateway", "inner"):
        pid = record.get(name)
        if pid:
            wait_for(name + " gone", lambda: not alive(pid) or zombie(pid), 10)
    cgroup = record.get("cgroup")
    if cgroup and os.path.isdir(cgroup):
        # systemd made groups below the lab's: remove the deepest first.
        for directory, _, _ in sorted(os.walk(cgroup), key=lambda e: -e[0].count("/")):
            for _ in range(50):
                try:
                    os.rmdir(directory)
                    break
                except OSError:
                    time.sleep(0.1)
    shutil.rmtree(root, ignore_errors=True)


def zombie(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def environment():
    return {
        "XDG_RUNTIME_DIR": "/run/user/0",
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/dbus/system_bus_socket",
        "KIVO_LAB_INSIDE": "1",
    }


def run(lab_id, argv, name="client"):
    root = root_of(lab_id)
    if not state(root):
        raise SystemExit(f"lab {lab_id} is not up")
    env = [f"{k}={v}" for k, v in environment().items()] if name == "client" else []
    env.append("KIVO_LAB_ID=" + lab_id)
    return subprocess.run(enter(state(root)[name]) + ["env", *env, *argv]).returncode


def main(argv):
    if argv == ["eap-password"]:
        print(EAP_PASSWORD)
        return 0
    if len(argv) < 2 or argv[0] not in ("up", "down", "run", "gw"):
        print(__doc__, file=sys.stderr)
        return 2
    command, lab_id = argv[0], argv[1]
    if command == "up":
        up(lab_id)
    elif command == "down":
        down(lab_id)
    else:
        return run(lab_id, argv[2:], "client" if command == "run" else "gateway")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
