"""One fake for nmcli, systemd-run, systemctl, curl and ip, chosen by the name it is run as.

It records its arguments (and, where the real tool reads it, standard input), simulates just
enough of NetworkManager, the systemd user manager and the network for the session worker, and
answers calls it does not know with status 99, so a wrong command shows up in the transcript and
fails the worker.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import labstate  # noqa: E402

UNKNOWN = {"rc": 99, "hang": False, "stdout": None, "kill": None, "effect": False}
SPACE = b" \t\n\v\f\r"
ESCAPES = {ord("b"): 8, ord("f"): 12, ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("v"): 11}


def unescape(value):
    """A passwd-file value as nmcli decodes it: C-style backslash escapes (up to three octal
    digits, the first of which may also be 8 or 9), any other escaped character taken literally,
    and unescaped white space dropped from either end."""
    value = value.lstrip(SPACE)
    end = value.find(b"\\")
    if end < 0:
        return value.rstrip(SPACE)
    decoded = bytearray(value[:end])
    at = end
    while True:
        at += 1
        if at == len(value):
            break  # a lone backslash at the end is dropped
        character = value[at]
        at += 1
        if 0x30 <= character <= 0x39:
            number = character - 0x30
            for _ in range(2):
                if at < len(value) and 0x30 <= value[at] <= 0x37:
                    number = number * 8 + value[at] - 0x30
                    at += 1
                else:
                    break
            character = number & 0xFF
        else:
            character = ESCAPES.get(character, character)
        decoded.append(character)
        end = value.find(b"\\", at)
        if end < 0:
            decoded += value[at:].rstrip(SPACE)
            break
        decoded += value[at:end]
        at = end
    return bytes(decoded)


def passwd_file(text):
    """The secrets of a passwd-file as nmcli reads them, or None where nmcli refuses the file."""
    secrets = {}
    for line in text.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
        line = line.lstrip(SPACE)
        if not line or line.startswith(b"#"):
            continue
        cut = min((i for i in (line.find(b":"), line.find(b"=")) if i >= 0), default=-1)
        if cut < 0:
            return None
        value = unescape(line[cut + 1 :])
        if b"\0" in value:
            return None
        try:
            secrets[line[:cut].rstrip(SPACE).decode()] = value.decode()
        except UnicodeDecodeError:
            return None
    return secrets


def nmcli(state, args, stdin=None):
    """The worker tests' NetworkManager. With a "gateway_password" in the state, activation reads
    the secrets from `stdin` and signs in only with exactly that password."""
    profiles = state["profiles"]
    if args == ["-t", "-f", "UUID", "connection", "show", "--active"]:
        result = labstate.outcome(state["behaviour"], "nmcli_show")
        if result["effect"]:
            listed = state["other_active"] + [u for u, p in profiles.items() if p["active"]]
            result["stdout"] = "".join(uuid + "\n" for uuid in listed)
        return result
    if args[:3] == ["connection", "add", "save"] and "connection.uuid" in args:
        result = labstate.outcome(state["behaviour"], "nmcli_add")
        if result["effect"]:
            profiles[args[args.index("connection.uuid") + 1]] = {"active": False}
        return result
    verbs = {
        ("--wait", "30", "up"): "nmcli_up",
        ("--wait", "5", "down"): "nmcli_down",
        ("--wait", "5", "delete"): "nmcli_delete",
    }
    if len(args) >= 6 and args[2] == "connection" and args[4] == "uuid":
        key = verbs.get((args[0], args[1], args[3]))
        uuid = args[5]
        if key == "nmcli_up" and args[6:] == ["passwd-file", "/dev/stdin"]:
            result = labstate.outcome(state["behaviour"], key)
            if result["effect"]:
                expected = state.get("gateway_password")
                secrets = passwd_file((stdin or "").encode()) if expected is not None else {}
                if uuid not in profiles:
                    result["rc"] = 10
                elif secrets is None:
                    result["rc"] = 2
                elif expected is not None and secrets.get("vpn.secrets.password") != expected:
                    result["rc"] = 4  # the gateway refused the sign-in
                else:
                    profiles[uuid]["active"] = True
            return result
        if key in ("nmcli_down", "nmcli_delete") and len(args) == 6:
            result = labstate.outcome(state["behaviour"], key)
            if result["effect"]:
                known = uuid in profiles and (key == "nmcli_delete" or profiles[uuid]["active"])
                if not known:
                    result["rc"] = 10
                elif key == "nmcli_delete":
                    del profiles[uuid]
                else:
                    profiles[uuid]["active"] = False
            return result
    return dict(UNKNOWN)


def systemd_run(state, args):
    units = [a[len("--unit=") :] for a in args if a.startswith("--unit=")]
    if args[:1] != ["--user"] or len(units) != 1:
        return dict(UNKNOWN)
    result = labstate.outcome(state["behaviour"], "systemd_run")
    if result["effect"]:
        state["timers"][units[0]] = "active"
    return result


def systemctl(state, args):
    if len(args) != 3 or args[0] != "--user" or not args[2].endswith(".timer"):
        return dict(UNKNOWN)
    verb, name = args[1], args[2][: -len(".timer")]
    known = name in state["timers"]
    result = labstate.outcome(state["behaviour"], "systemctl_" + verb.replace("-", "_"))
    if verb == "is-active":
        if result["stdout"] is None:
            result["stdout"] = state["timers"].get(name, "inactive") + "\n"
        result["rc"] = 0 if result["stdout"].strip() == "active" else 3
    elif verb in ("restart", "stop"):
        if result["effect"]:
            if known:
                state["timers"][name] = "active" if verb == "restart" else "inactive"
            else:
                result["rc"] = 5
    else:
        return dict(UNKNOWN)
    return result


def curl(state, args, mode):
    fixed = ["--silent", "--fail", "--max-time", "3", "--output", "/dev/null"]
    if args[:6] != fixed or len(args) not in (7, 10):
        return dict(UNKNOWN)
    config = state["curl"].get(mode, {})
    if len(args) == 10:
        if args[6] not in ("--ipv4", "--ipv6") or args[7] != "--interface":
            return dict(UNKNOWN)
        bound = config.get("bound", {})
        return labstate.outcome(bound, args[8] if args[8] in bound else "*")
    return labstate.outcome(config, "unbound")


def ip(state, args):
    if args != ["-j", "address", "show"]:
        return dict(UNKNOWN)
    result = labstate.outcome(state["behaviour"], "ip")
    if result["stdout"] is None:
        links = [
            {"ifname": "lo", "addr_info": [{"local": "127.0.0.1", "scope": "host"}]},
            {"ifname": "eth0", "addr_info": [{"local": a, "scope": s} for a, s in state["uplink"]]},
        ]
        if any(p["active"] for p in state["profiles"].values()):
            for device in state["tunnel_devices"]:
                links.append(
                    {
                        "ifname": device,
                        "addr_info": [{"local": a, "scope": "global"} for a in state["tunnel"]],
                    }
                )
        import json  # only here: see labstate

        result["stdout"] = json.dumps(links)
    return result


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    mode = labstate.mode_of(os.getppid())
    stdin = sys.stdin.read() if tool == "nmcli" and "/dev/stdin" in args else None
    with labstate.locked() as state:
        labstate.record(mode, [tool] + args, stdin)
        if tool == "nmcli":
            result = nmcli(state, args, stdin)
        elif tool == "systemd-run":
            result = systemd_run(state, args)
        elif tool == "systemctl":
            result = systemctl(state, args)
        elif tool == "curl":
            result = curl(state, args, mode)
        elif tool == "ip":
            result = ip(state, args)
        else:
            result = dict(UNKNOWN)
    if result["kill"] == "app":
        app = labstate.parent_of(os.getppid())
        if any(part.endswith("/app.py") for part in labstate.cmdline(app)):
            os.kill(app, signal.SIGKILL)
    elif result["kill"] == "watchdog":
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if "--watch" in labstate.cmdline(pid) and labstate.parent_of(pid) == os.getppid():
                os.kill(int(pid), signal.SIGKILL)
    if result["hang"]:
        time.sleep(60)
    if result["stdout"]:
        sys.stdout.write(result["stdout"])
    return result["rc"]


if __name__ == "__main__":
    sys.exit(main())
