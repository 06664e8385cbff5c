#!/usr/bin/python3
"""VPN Kivo session worker: one temporary NetworkManager profile and its guards.

  --session U    run by the app: create profile U, prove traffic, report one line, keep it alive
  --watch U P    the watchdog: remove U when app P, the session worker or Internet access is gone
  --recover U    run by the systemd recovery timer: remove U

The recovery timer and the watchdog run this very file later, so it must not change while a
session exists. Nothing but the result line (or the watchdog's READY) is ever written: the output
of the programs run here and any exception text may carry credentials.
"""

import ipaddress
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

URLS = @KIVO_PROBE_URLS_PY@
SCRIPT = os.path.abspath(__file__)
PYTHON = "/usr/bin/python3"

# Limits and periods, in seconds.
COMMAND_LIMIT = 12
CLEANUP_LIMIT = 8
PROBE_LIMIT = 5
ACTIVATE_LIMIT = 35
READY_LIMIT = 5
SETTLE_TIME = 1
LEASE_TIME = 90
RENEW_PERIOD = 15
WATCH_PERIOD = 3
STOP_LIMIT = 5
NM_LIMIT = 25
WG_ACTIVATE_LIMIT = 25
WG_POLL_PERIOD = 0.1

FAILURE_TEXT = (
    "VPN could not be established safely. The temporary profile was removed; "
    "check your subscription, NetworkManager and strongSwan."
)
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
DIGITS = re.compile(r"[0-9]+")
# The strongSwan plug-in's vpn.data is comma-separated key=value text.
FIELD = re.compile(r"[^\x00-\x1f,\\]{1,512}")
PASSWORD = re.compile(r"[^\r\n\x00]{1,512}")
LENGTH = re.compile(r"\+?[0-9]+")
# What nmcli strips from either end of a passwd-file value unless it is escaped.
SPACE = " \t\n\v\f\r"


class Failure(Exception):
    """A step that did not hold. Its text stays inside the process."""


def run(args, timeout=COMMAND_LIMIT, input=None):
    done = subprocess.run(
        args, input=input, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout
    )
    return done.returncode, done.stdout


def say(line):
    os.write(1, (line + "\n").encode())


def active(uuid):
    status, output = run(["nmcli", "-t", "-f", "UUID", "connection", "show", "--active"])
    if status != 0:
        raise Failure("NetworkManager status unavailable")
    return uuid in output.decode("utf-8", "replace").splitlines()


def cleanup(uuid):
    for verb in ("down", "delete"):
        try:
            run(["nmcli", "--wait", "5", "connection", verb, "uuid", uuid], CLEANUP_LIMIT)
        except Exception:
            pass


def probe(source=None, interface=None):
    args = ["curl", "--silent", "--fail", "--max-time", "3", "--output", "/dev/null"]
    if source:
        family = "--ipv6" if ipaddress.ip_address(source).version == 6 else "--ipv4"
        args += [family, "--interface", interface or source]
    for url in URLS:
        try:
            if run(args + [url], PROBE_LIMIT)[0] == 0:
                return True
        except (OSError, subprocess.SubprocessError):
            pass
    return False


def addresses():
    # A set: strongSwan shows its virtual address on two devices.
    found = set()
    for link in json.loads(run(["ip", "-j", "address", "show"])[1]):
        for entry in link.get("addr_info", ()):
            if entry.get("scope") == "global" and isinstance(entry.get("local"), str):
                found.add(entry["local"])
    return found


def profile_name(uuid):
    return "VPN Kivo session " + uuid[:8]


def timer_name(uuid):
    return "vpn-kivo-session-" + uuid


def timer_unit(uuid):
    return timer_name(uuid) + ".timer"


def renew(uuid):
    return run(["systemctl", "--user", "restart", timer_unit(uuid)])[0] == 0


def ikev2_settings(request):
    for key in ("server", "username", "localId", "remoteId"):
        if not isinstance(request.get(key), str) or not FIELD.fullmatch(request[key]):
            raise Failure("invalid " + key)
    password = request.get("password")
    if not isinstance(password, str) or not PASSWORD.fullmatch(password):
        raise Failure("invalid password")
    return (
        "address={server},method=eap,user={username},password-flags=2,virtual=yes,encap=yes,"
        "ipcomp=no,local-identity={localId},remote-identity={remoteId}"
    ).format_map(request)


def octal(text):
    return "".join("\\%03o" % ord(character) for character in text)


def secret_value(password):
    # nmcli decodes passwd-file values: a backslash starts an escape and unescaped white space at
    # either end is dropped. Written like this, the value decodes to the password itself.
    text = password.replace("\\", "\\\\")
    start = len(text) - len(text.lstrip(SPACE))
    end = max(start, len(text.rstrip(SPACE)))
    return octal(text[:start]) + text[start:end] + octal(text[end:])


def ready(pipe, seconds):
    deadline = time.monotonic() + seconds
    text = b""
    while b"\n" not in text:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([pipe], [], [], remaining)[0]:
            break
        chunk = os.read(pipe.fileno(), 64)
        if not chunk:
            break
        text += chunk
    return text.split(b"\n", 1)[0].strip() == b"READY"


# A stop request only interrupts a pause: raised anywhere else, it could leave a child started by
# subprocess running unwatched (between its fork and the wait for it).
STOP = {"requested": False, "pausing": False}


def stop_requested(number, frame):
    STOP["requested"] = True
    if STOP["pausing"]:
        raise SystemExit(0)


def pause(seconds):
    STOP["pausing"] = True
    try:
        if not STOP["requested"]:
            time.sleep(seconds)
    finally:
        STOP["pausing"] = False


def session(uuid):
    # Ending the user's login sends SIGTERM (or SIGHUP) to the app and everything it started, the
    # timer's manager included: the keep-alive loop then leaves through the final steps, so no
    # profile outlives the guards. A request during the connect takes effect once it is over.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop_requested)
    # The app is noted now, not once connected: an app that dies during the connect must be noticed.
    program = os.getppid()
    unit = timer_unit(uuid)
    request = {}
    password = settings = client = None
    watchdog = None
    succeeded = False
    try:
        document = json.loads(sys.stdin.buffer.readline())
        if not isinstance(document, dict):
            raise Failure("input is not an object")
        request = document
        protocol = request.get("protocol", "ikev2")
        if protocol not in ("ikev2", "wireguard"):
            raise Failure("unsupported protocol")
        if not probe():
            raise Failure("no Internet access")

        interface = None
        if protocol == "wireguard":
            client, profile, interface = wg_profile(request, uuid)
        else:
            settings = ikev2_settings(request)
            password = request["password"]
            add = ["nmcli", "connection", "add", "save", "no", "type", "vpn"]
            add += ["vpn-type", "strongswan", "connection.id", profile_name(uuid)]
            add += ["connection.uuid", uuid]
            add += ["connection.autoconnect", "no", "vpn.data", settings, "vpn.secrets", ""]
            if run(add)[0] != 0:
                raise Failure("profile not added")

        lease = ["systemd-run", "--user", "--quiet", "--collect", "--unit=" + timer_name(uuid)]
        # systemd fires a timer up to a minute late unless told otherwise.
        lease += ["--on-active=%ss" % LEASE_TIME, "--timer-property=AccuracySec=1s"]
        if run(lease + [PYTHON, SCRIPT, "--recover", uuid])[0] != 0:
            raise Failure("recovery timer not armed")
        if run(["systemctl", "--user", "is-active", unit])[1].strip() != b"active":
            raise Failure("recovery timer not active")

        watchdog = subprocess.Popen(
            [PYTHON, SCRIPT, "--watch", uuid, str(program)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        if not ready(watchdog.stdout, READY_LIMIT):
            raise Failure("watchdog not ready")

        before = addresses()
        if protocol == "wireguard":
            received = wg_received(interface)
            wg_activate(client, profile)
        else:
            up = ["nmcli", "--wait", "30", "connection", "up", "uuid", uuid]
            up += ["passwd-file", "/dev/stdin"]
            secret = ("vpn.secrets.password:" + secret_value(password) + "\n").encode()
            if run(up, ACTIVATE_LIMIT, secret)[0] != 0:
                raise Failure("activation failed")
        # The secrets have done their work: drop every reference to them.
        request.clear()
        password = settings = secret = client = None

        if not active(uuid):
            raise Failure("profile not active")
        time.sleep(SETTLE_TIME)
        proven = {4: False, 6: False}
        for address in sorted(addresses() - before):
            if probe(address, interface):
                proven[ipaddress.ip_address(address).version] = True
        if not (proven[4] or proven[6]):
            raise Failure("no traffic through the tunnel")
        if watchdog.poll() is not None:
            raise Failure("watchdog gone")
        # Bound probes plus a growing kernel counter show decrypted traffic, without root.
        if protocol == "wireguard" and wg_received(interface) <= received:
            raise Failure("nothing received")
        if not renew(uuid):
            raise Failure("lease not renewed")
        report = {"connected": True, "ipv4": proven[4], "ipv6": proven[6], "protocol": protocol}
        say(json.dumps(report))
        succeeded = True

        while os.getppid() == program and watchdog.poll() is None and active(uuid):
            pause(RENEW_PERIOD)
            if STOP["requested"] or not renew(uuid):
                break
    except BaseException:
        pass  # every failure takes the same way out, and its text may hold credentials
    request.clear()
    password = settings = secret = client = None

    cleanup(uuid)
    try:
        # A profile that may still exist keeps its timer and watchdog: they remove it later.
        if not active(uuid):
            try:
                run(["systemctl", "--user", "stop", unit])
            except Exception:
                pass
            if watchdog is not None and watchdog.poll() is None:
                watchdog.terminate()
                watchdog.wait(STOP_LIMIT)
    except Exception:
        pass
    if not succeeded:
        try:
            say(json.dumps({"connected": False, "error": FAILURE_TEXT}))
        except OSError:
            pass
    return 0


def watch(uuid, program):
    worker = os.getppid()
    try:
        say("READY")
    except OSError:
        pass
    failures = 0
    while os.getppid() == worker and os.path.exists("/proc/" + program):
        time.sleep(WATCH_PERIOD)
        failures = 0 if probe() else failures + 1
        if failures == 2:
            break
    cleanup(uuid)
    return 0


def wireguard_modules():
    global base64, socket, GLib, Gio, NM
    import base64
    import socket

    import gi

    gi.require_version("NM", "1.0")
    from gi.repository import Gio, GLib, NM


def nm_call(start, finish, seconds=NM_LIMIT):
    loop = GLib.MainLoop()
    cancellable = Gio.Cancellable()
    outcome = {}

    def finished(_source, result, *_data):
        try:
            outcome["result"] = finish(result)
        except Exception as error:
            outcome.setdefault("error", error)
        loop.quit()

    def expired():
        outcome["error"] = Failure("NetworkManager did not answer in time")
        outcome["expired"] = True
        cancellable.cancel()
        loop.quit()
        return GLib.SOURCE_REMOVE

    timer = GLib.timeout_add(int(seconds * 1000), expired)
    try:
        start(cancellable, finished)
        if not outcome:
            loop.run()
    finally:
        if "expired" not in outcome:
            GLib.source_remove(timer)
    if "error" in outcome:
        raise Failure("libnm call failed") from outcome["error"]
    if outcome.get("result") is None:
        raise Failure("libnm call without result")
    return outcome["result"]


def prefix(text):
    # Split by hand: the provider may write lengths such as "+24" or "024".
    address, slash, length = text.partition("/")
    if not slash or not LENGTH.fullmatch(length):
        raise Failure("invalid prefix")
    address = ipaddress.ip_address(address)
    if int(length) > address.max_prefixlen:
        raise Failure("invalid prefix length")
    return address, int(length)


def endpoint(text):
    host, colon, port = text.rpartition(":")
    host = host.lstrip("[").rstrip("]")
    if not colon or not host or not LENGTH.fullmatch(port):
        raise Failure("invalid endpoint")
    # libnm wants exactly one pair of brackets around an IPv6 host and a plain port number.
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, int(port))


def wg_connection(data, private_key, uuid, interface):
    try:
        key = base64.b64decode(private_key, validate=True)
    except (TypeError, ValueError):
        raise Failure("invalid private key") from None
    if len(key) != 32 or base64.b64encode(key).decode() != private_key:
        raise Failure("invalid private key")
    key = None

    connection = NM.SimpleConnection.new()
    setting = NM.SettingConnection.new()
    setting.set_property(NM.SETTING_CONNECTION_ID, profile_name(uuid))
    setting.set_property(NM.SETTING_CONNECTION_UUID, uuid)
    setting.set_property(NM.SETTING_CONNECTION_TYPE, NM.SETTING_WIREGUARD_SETTING_NAME)
    setting.set_property(NM.SETTING_CONNECTION_INTERFACE_NAME, interface)
    setting.set_property(NM.SETTING_CONNECTION_AUTOCONNECT, False)
    connection.add_setting(setting)

    ipv6 = data["ipv6Enabled"] is True
    wireguard = NM.SettingWireGuard.new()
    wireguard.set_property(NM.SETTING_WIREGUARD_PRIVATE_KEY, private_key)
    wireguard.set_property(NM.SETTING_WIREGUARD_PRIVATE_KEY_FLAGS, NM.SettingSecretFlags.NONE)
    wireguard.set_property(NM.SETTING_WIREGUARD_PEER_ROUTES, True)
    wireguard.set_property(NM.SETTING_WIREGUARD_IP4_AUTO_DEFAULT_ROUTE, NM.Ternary.TRUE)
    wireguard.set_property(NM.SETTING_WIREGUARD_IP6_AUTO_DEFAULT_ROUTE, NM.Ternary.TRUE)
    peer = NM.WireGuardPeer.new()
    if not peer.set_public_key(data["serverPublicKey"], False):
        raise Failure("invalid server public key")
    if not peer.set_endpoint(endpoint(data["endpoint"]), False):
        raise Failure("invalid endpoint")
    for text in data["allowedIps"]:
        address, length = prefix(text)
        if address.version == 6 and not ipv6:
            continue
        if not peer.append_allowed_ip("%s/%d" % (address, length), False):
            raise Failure("invalid allowed IP")
    peer.set_persistent_keepalive(int(data["persistentKeepalive"]))
    wireguard.append_peer(peer)
    connection.add_setting(wireguard)

    selected = [prefix(text) for text in data["addresses"]]
    servers = [ipaddress.ip_address(text) for text in data["dns"]]
    for version, family, make in (
        (4, socket.AF_INET, NM.SettingIP4Config.new),
        (6, socket.AF_INET6, NM.SettingIP6Config.new),
    ):
        own = [entry for entry in selected if entry[0].version == version]
        if version == 6 and not ipv6:
            own = []
        setting = make()
        setting.set_property(NM.SETTING_IP_CONFIG_METHOD, "manual" if own else "disabled")
        setting.set_property(NM.SETTING_IP_CONFIG_NEVER_DEFAULT, False)
        setting.set_property(NM.SETTING_IP_CONFIG_DNS_PRIORITY, -50)
        for address, length in own:
            setting.add_address(NM.IPAddress.new(family, str(address), length))
        if own:
            for server in servers:
                if server.version == version:
                    setting.add_dns(str(server))
        connection.add_setting(setting)

    connection.verify()
    return connection


def wg_profile(request, uuid):
    wireguard_modules()
    interface = "vpwg" + uuid.replace("-", "")[:10]
    # Built before the client exists, so a bad key never reaches NetworkManager.
    connection = wg_connection(request["data"], request["private_key"], uuid, interface)
    client = NM.Client.new(None)
    settings = connection.to_dbus(NM.ConnectionSerializationFlags.ALL)
    connection = None
    profile = nm_call(
        lambda cancellable, callback: client.add_connection2(
            settings,
            NM.SettingsAddConnection2Flags.IN_MEMORY,
            GLib.Variant("a{sv}", {}),
            True,
            cancellable,
            callback,
        ),
        client.add_connection2_finish,
        NM_LIMIT,
    )
    settings = None
    if isinstance(profile, tuple):
        profile = profile[0]
    if profile is None:
        raise Failure("no profile")
    return client, profile, interface


def wg_activate(client, profile):
    connection = nm_call(
        lambda cancellable, callback: client.activate_connection_async(
            profile, None, None, cancellable, callback
        ),
        client.activate_connection_finish,
        NM_LIMIT,
    )
    context = GLib.MainContext.default()
    deadline = time.monotonic() + WG_ACTIVATE_LIMIT
    while time.monotonic() < deadline:
        while context.pending() and time.monotonic() < deadline:
            context.iteration(False)
        state = connection.get_state()
        if state == NM.ActiveConnectionState.ACTIVATED:
            return
        if state == NM.ActiveConnectionState.DEACTIVATED:
            raise Failure("activation ended")
        time.sleep(WG_POLL_PERIOD)
    raise Failure("activation did not finish in time")


def wg_received(interface):
    try:
        with open("/sys/class/net/%s/statistics/rx_bytes" % interface, "rb") as counter:
            return int(counter.read())
    except (OSError, ValueError):
        return 0


def main(argv):
    if len(argv) < 2 or not UUID.fullmatch(argv[1]):
        return 2
    mode, uuid = argv[0], argv[1]
    if mode == "--recover":
        cleanup(uuid)
        return 0
    if mode == "--watch" and len(argv) == 3 and DIGITS.fullmatch(argv[2]):
        return watch(uuid, argv[2])
    if mode == "--session":
        return session(uuid)
    return 2


def entry(argv):
    try:
        # Nothing may reach a terminal or the user's journal, not even a traceback.
        quiet = os.open(os.devnull, os.O_WRONLY)
        if quiet != 2:
            os.dup2(quiet, 2)
            os.close(quiet)
        return main(argv)
    except BaseException:
        return 1


if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:]))
