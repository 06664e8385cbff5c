#!/usr/bin/python3
"""Soak: the real app driven through its bridge for a long mixed run, measured at the start and the
end. Goal: flat. No growth beyond noise, no zombie, no descriptor or keyring session left over.

The run happens in private mount and network namespaces, as the end-to-end tests do: the provider
simulator at the provider's own name, a real gnome-keyring on a private bus, and the VPN tests'
stateful stand-ins for nmcli, systemd-run, systemctl, curl and ip at their own paths. The page's
3-second status polls are compressed to as fast as the app answers. Each round of the mix, run
in the page as one awaited sequence of bridge calls:

  vpn_status ×10, auth_restore, auth_account every 2nd round, auth_locations every 2nd round,
  a failed auth_login (wrong password) every 3rd, auth_browser_cancel every 3rd,
  and every 40th round a vpn_connect followed by vpn_disconnect.

Measured after a warm-up (the first 1,000 commands) and after the last command, per process of
the app (the app, the web process, the network process): PSS, open descriptors and threads; the
app's child processes (zombies among them); and the sessions the keyring daemon holds open.
A third sample follows a quiet minute (only the page's own 3-second poll), past the pool's
keep-alive, so threads and memory still held by work in flight are told from growth.

PSS is also sampled every 5,000 commands, so growth can be told from a plateau.

Run: /usr/bin/python3 bench/soak.py [--commands 20000] [--json raw.json]
The app comes from KIVO_APP as for the end-to-end tests (an automation build).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "e2e"), str(ROOT / "tests" / "fixtures"),
                str(ROOT / "tests" / "worker" / "fakes")]

NAMESPACE_FLAG = "KIVO_E2E_PROVIDER_NAMESPACE"
WARM_UP = 1000
SERIES_EVERY = 5000
QUIET_SECONDS = 60

ROUND_SCRIPT = """
const [rounds, first] = arguments;
const invoke = window.__HOST_BRIDGE__.core.invoke;
let count = 0;
const call = async (name, args) => { count += 1; try { await invoke(name, args); } catch (e) {} };
for (let r = first; r < first + rounds; r += 1) {
  for (let i = 0; i < 10; i += 1) await call("vpn_status");
  await call("auth_restore");
  if (r % 2 === 0) { await call("auth_account"); await call("auth_locations"); }
  if (r % 3 === 0) {
    await call("auth_login", {email: "demo@vpn-kivo.example", password: "not-the-password"});
    await call("auth_browser_cancel");
  }
  if (r % 40 === 39) {
    await call("vpn_connect", {locationId: 1, protocol: "ikev2"});
    await call("vpn_disconnect");
  }
}
return count;
"""


def sample(app, keyring_address: str) -> dict:
    import harness
    import keyring_session

    processes = {}
    for pid, name in app.app_processes().items():
        rollup = (harness._read(f"/proc/{pid}/smaps_rollup") or b"").decode()
        status = (harness._read(f"/proc/{pid}/status") or b"").decode()
        pss = next((int(line.split()[1]) for line in rollup.splitlines() if line.startswith("Pss:")), 0)
        threads = next((int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads:")), 0)
        try:
            descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            descriptors = -1
        entry = processes.setdefault(name, {"pss_mb": 0.0, "descriptors": 0, "threads": 0})
        entry["pss_mb"] += pss / 1024
        entry["descriptors"] += descriptors
        entry["threads"] += threads
    children = [pid for pid in harness.descendants_of(app.app_pid)
                if (fields := harness.proc_stat(pid)) is not None and int(fields[1]) == app.app_pid]
    zombies = [pid for pid in children if (harness.proc_stat(pid) or ["?"])[0] == "Z"]
    return {
        "processes": processes,
        "children": len(children),
        "zombies": len(zombies),
        "keyring_sessions": keyring_session.sessions(keyring_address),
    }


def soak(commands: int) -> dict:
    import harness
    import keyring_session
    from provider_namespace import DEMO_EMAIL, DEMO_PASSWORD, provider_at_its_own_name
    from test_vpn import fake_system_tools

    with provider_at_its_own_name() as _sim, \
            tempfile.TemporaryDirectory(prefix="kivo-soak-") as scratch:
        root = Path(scratch)
        with fake_system_tools(root) as lab, keyring_session.KeyringSession(root / "keyring") as keyring:
            environment = {**keyring.environment, "KIVO_LAB": str(lab)}
            with harness.Kivo(root / "app", extra_env=environment) as app:
                outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
                if outcome != "ok":
                    raise RuntimeError(f"sign-in failed: {user}")
                done, rounds = 0, 0
                start = None
                series = []
                started_at = time.monotonic()
                while done < commands:
                    done += app.driver.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        f"(async function () {{ {ROUND_SCRIPT} }})(arguments[0], arguments[1])"
                        ".then(done, (e) => done(0));", 10, rounds)
                    rounds += 10
                    if start is None and done >= WARM_UP:
                        start = sample(app, keyring.address)
                        start["commands"] = done
                        print(f"warm-up done: {done} commands", file=sys.stderr)
                    elif done // SERIES_EVERY > len(series):
                        series.append({"commands": done, "pss_mb": {
                            name: round(entry["pss_mb"], 1)
                            for name, entry in sample(app, keyring.address)["processes"].items()}})
                        print(f"{done} commands", file=sys.stderr)
                end = sample(app, keyring.address)
                end["commands"] = done
                seconds = time.monotonic() - started_at
                print(f"{done} commands; a quiet minute", file=sys.stderr)
                time.sleep(QUIET_SECONDS)
                rested = sample(app, keyring.address)
                return {"start": start, "end": end, "rested": rested, "series": series, "seconds": seconds,
                        "still_answering": app.invoke("auth_capabilities")[0] == "ok"}


def report(result: dict) -> str:
    start, end, rested = result["start"], result["end"], result["rested"]
    lines = [
        f"{end['commands']} commands in {result['seconds']:.0f} s "
        f"({end['commands'] / result['seconds']:.0f} per second); measured after "
        f"{start['commands']}, after {end['commands']} and after a quiet minute.",
        "",
        "| process | PSS (MB) | descriptors | threads |",
        "| --- | --- | --- | --- |",
    ]
    empty = {"pss_mb": 0, "descriptors": 0, "threads": 0}
    for name in sorted(end["processes"]):
        a, b, c = (sample["processes"].get(name, empty) for sample in (start, end, rested))
        lines.append(f"| {name} | {a['pss_mb']:.1f} → {b['pss_mb']:.1f} → {c['pss_mb']:.1f} | "
                     f"{a['descriptors']} → {b['descriptors']} → {c['descriptors']} | "
                     f"{a['threads']} → {b['threads']} → {c['threads']} |")
    lines += [
        "",
        f"Children of the app: {start['children']} → {end['children']} → {rested['children']} "
        f"(zombies {start['zombies']} → {end['zombies']} → {rested['zombies']}); keyring sessions: "
        f"{start['keyring_sessions']} → {end['keyring_sessions']} → {rested['keyring_sessions']}; "
        f"still answering at the end: {result['still_answering']}.",
        "",
        "PSS (MB) every " + f"{SERIES_EVERY:,} commands: " + "; ".join(
            f"{point['commands']}: " + ", ".join(f"{name} {mb}" for name, mb in sorted(point["pss_mb"].items()))
            for point in result["series"]) + ".",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commands", type=int, default=20000)
    parser.add_argument("--json", type=Path)
    options = parser.parse_args()
    if os.environ.get(NAMESPACE_FLAG) != "1":
        # The simulator, the keyring and the stand-in tools live in namespaces of their own.
        command = ["unshare", "--mount", "--net", "--fork", "--", sys.executable, *sys.argv]
        return subprocess.run(command, env={**os.environ, NAMESPACE_FLAG: "1"}, check=False).returncode
    result = soak(options.commands)
    if options.json:
        options.json.write_text(json.dumps(result, indent=2))
    print(report(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
