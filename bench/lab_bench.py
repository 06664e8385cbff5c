#!/usr/bin/python3
"""Lab benchmark: what a click on Connect costs over NetworkManager's own activation, and how fast
the watchdog takes a tunnel down after the app is killed.

Runs inside the lab's client, like the lab tests (bench/lab_bench.sh starts a lab of its own):

  connect   vpn_connect from the page (performance.now() around the bridge call) until the
            connected status, against the same steps by hand in the same run: nmcli connection
            add, nmcli connection up with the password on standard input, and curl bound to the
            new IPv4 and IPv6 addresses (the worker's probes). The worker's fixed one-second
            settling pause before its probes is reported apart: it is a design choice, not cost.
            The app's share is then split by replaying each of its other steps by hand, in the
            worker's order: a bridge round trip, the locations read (bridge, HTTPS, AUTH_LOCK),
            the worker's Python start, its Internet check, the recovery timer (systemd-run,
            systemctl is-active, the renewal), the watchdog's start up to its READY line, the
            address and activity queries, and the app's confirming nmcli query.
  teardown  kill -9 of the app while connected → the profile gone from NetworkManager (polled
            every 20 ms), over --runs runs; every run must end with no profile left.

Report in Markdown on standard output, progress on standard error.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid as uuids
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1] / "tests"
sys.path[:0] = [str(TESTS / "lab"), str(TESTS / "e2e"), str(TESTS / "fixtures")]
sys.dont_write_bytecode = True

import keyring_session  # noqa: E402
import lab  # noqa: E402
import test_lab  # noqa: E402  (the lab tests' helpers: profiles, the provider, the app)
from harness import Kivo, wait_until  # noqa: E402

SETTLE_SECONDS = 1.0
GOAL_OVERHEAD_MS = 150
GOAL_TEARDOWN_MEDIAN_S = 4.0
WATCHDOG_PROMISE_S = 3 + 5  # one watch period and one probe


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def start_app(root: Path, keyring) -> Kivo:
    environment = {**keyring.environment, "XDG_RUNTIME_DIR": test_lab.RUNTIME,
                   "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/dbus/system_bus_socket"}
    kivo = Kivo(root, extra_env=environment)
    kivo.__enter__()
    return kivo


def connect_in_page(kivo: Kivo) -> float:
    started = time.monotonic()
    outcome, status = kivo.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
    elapsed = time.monotonic() - started
    if outcome != "ok" or not (status["ipv4"] and status["ipv6"]):
        raise SystemExit(f"connect failed: {outcome} {status}")
    return elapsed


def by_hand(display: str) -> dict[str, float]:
    """The steps the worker takes with NetworkManager and curl, without the app."""
    uuid = str(uuids.uuid4())
    data = (f"address={lab.GATEWAY},method=eap,user={lab.EAP_USER},password-flags=2,virtual=yes,"
            "encap=yes,ipcomp=no,local-identity=vpn-kivo.example,remote-identity=vpn-kivo.example")
    env = {**os.environ, "DISPLAY": display}
    secret = lab.EAP_PASSWORD.replace("\\", "\\\\")
    secret = "\\040" + secret[1:-1] + "\\040"
    times = {}
    started = time.monotonic()
    subprocess.run(["nmcli", "connection", "add", "save", "no", "type", "vpn", "vpn-type",
                    "strongswan", "connection.id", "bench " + uuid[:8], "connection.uuid", uuid,
                    "connection.autoconnect", "no", "vpn.data", data, "vpn.secrets", ""],
                   check=True, capture_output=True)
    times["add"] = time.monotonic() - started
    before = set(test_lab.virtual_addresses())
    started = time.monotonic()
    subprocess.run(["nmcli", "--wait", "30", "connection", "up", "uuid", uuid, "passwd-file",
                    "/dev/stdin"], input=f"vpn.secrets.password:{secret}\n".encode(), env=env,
                   check=True, capture_output=True)
    times["up"] = time.monotonic() - started
    started = time.monotonic()
    for address in sorted(set(test_lab.virtual_addresses()) - before):
        family = "--ipv6" if ":" in address else "--ipv4"
        for url in lab.PROBE_URLS.split(";"):
            done = subprocess.run(["curl", "--silent", "--fail", "--max-time", "3", "--output",
                                   "/dev/null", family, "--interface", address, url])
            if done.returncode == 0:
                break
    times["probes"] = time.monotonic() - started
    for verb in ("down", "delete"):
        subprocess.run(["nmcli", "--wait", "5", "connection", verb, "uuid", uuid],
                       capture_output=True)
    return times


def timed(step) -> float:
    started = time.monotonic()
    step()
    return time.monotonic() - started


def quiet(*argv: str, **options) -> None:
    env = {**os.environ, "XDG_RUNTIME_DIR": test_lab.RUNTIME}
    subprocess.run(list(argv), check=True, capture_output=True, env=env, **options)


def app_steps(kivo: Kivo, script: Path) -> dict[str, float]:
    """Each step of the app's share of a connect, taken alone, in the order a connect takes them."""
    uuid = str(uuids.uuid4())
    timer = "kivo-bench-" + uuid
    active = ("nmcli", "-t", "-f", "UUID", "connection", "show", "--active")
    times = {"bridge": timed(lambda: kivo.invoke("auth_capabilities")),
             "locations": timed(lambda: kivo.invoke("auth_locations")),
             # The script refuses no arguments once Python has started and imported its modules.
             "worker": timed(lambda: subprocess.run(["/usr/bin/python3", str(script)])),
             "internet": timed(lambda: quiet("curl", "--silent", "--fail", "--max-time", "3",
                                             "--output", "/dev/null",
                                             lab.PROBE_URLS.split(";")[0])),
             "timer": timed(lambda: (quiet("systemd-run", "--user", "--quiet", "--collect",
                                           "--unit=" + timer, "--on-active=90s",
                                           "--timer-property=AccuracySec=1s", "/bin/true"),
                                     quiet("systemctl", "--user", "is-active", timer + ".timer")))}

    def watchdog() -> None:
        watch = subprocess.Popen(["/usr/bin/python3", str(script), "--watch", uuid,
                                  str(os.getpid())], stdout=subprocess.PIPE,
                                 start_new_session=True)
        assert watch.stdout.readline() == b"READY\n"
        watch.kill()
        watch.wait()
    times["watchdog"] = timed(watchdog)
    times["queries"] = timed(lambda: (quiet("ip", "-j", "address", "show"),
                                      quiet("ip", "-j", "address", "show"), quiet(*active)))
    times["renewal"] = timed(lambda: quiet("systemctl", "--user", "restart", timer + ".timer"))
    times["confirmation"] = timed(lambda: quiet(*active))
    quiet("systemctl", "--user", "stop", timer + ".timer")
    return times


STEP_LABELS = {
    "bridge": "a bridge round trip through WebDriver (auth_capabilities)",
    "locations": "the locations read from the page (auth_locations)",
    "worker": "the worker's Python start",
    "internet": "the worker's Internet check (curl)",
    "timer": "the recovery timer: systemd-run and systemctl is-active",
    "watchdog": "the watchdog's Python start up to READY",
    "queries": "two ip -j address show and one nmcli … --active",
    "renewal": "the lease's renewal (systemctl restart)",
    "confirmation": "the app's confirming nmcli … --active",
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--connects", type=int, default=5)
    options = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="kivo-lab-bench-"))
    with test_lab.lab_provider(scratch):
        with keyring_session.KeyringSession(scratch / "keyring") as keyring:
            kivo = start_app(scratch / "app", keyring)
            outcome, user = kivo.invoke("auth_login", {"email": test_lab.DEMO_EMAIL,
                                                       "password": test_lab.DEMO_PASSWORD})
            assert outcome == "ok", user
            app_times, raw_times, step_times = [], [], []
            script = Path(os.environ["KIVO_APP"]).resolve().parents[1] / "generated" / "vpn-session.py"
            for number in range(options.connects):
                app_times.append(connect_in_page(kivo))
                assert kivo.invoke("vpn_disconnect")[0] == "ok"
                wait_until(lambda: not test_lab.watchdogs(), 15, "the watchdog to end")
                raw = by_hand(kivo.display)
                raw_times.append(raw)
                step_times.append(app_steps(kivo, script))
                progress(f"connect {number + 1}: app {app_times[-1]:.3f} s, by hand {raw}")
            kivo.close()

            teardowns = []
            for number in range(options.runs):
                kivo = start_app(scratch / f"run{number}", keyring)
                connect_in_page(kivo)
                killed = time.monotonic()
                os.kill(kivo.app_pid, signal.SIGKILL)
                wait_until(lambda: not test_lab.profiles(), 60, "the profile gone")
                teardowns.append(time.monotonic() - killed)
                kivo.close()
                wait_until(lambda: not test_lab.watchdogs(), 15, "the watchdog to end")
                progress(f"teardown {number + 1}: {teardowns[-1]:.3f} s")
            left = test_lab.profiles()

    raw_total = [r["up"] + r["probes"] for r in raw_times]
    app_median = statistics.median(app_times)
    raw_median = statistics.median(raw_total)
    overhead = app_median - raw_median - SETTLE_SECONDS
    load = os.getloadavg()[0]
    print(f"## Lab: connect and teardown ({time.strftime('%Y-%m-%d')}, load {load:.2f})\n")
    print("| measurement | median | min | max | goal |\n| --- | --- | --- | --- | --- |")
    print(f"| click → connected and proven (vpn_connect from the page), {len(app_times)} runs | "
          f"{app_median:.3f} s | {min(app_times):.3f} s | {max(app_times):.3f} s | |")
    labels = {"add": "by hand: nmcli connection add", "up": "by hand: nmcli connection up",
              "probes": "by hand: curl over the new IPv4 and IPv6 addresses"}
    for key, label in labels.items():
        values = [r[key] for r in raw_times]
        print(f"| {label} | {statistics.median(values):.3f} s | {min(values):.3f} s | "
              f"{max(values):.3f} s | |")
    print(f"| app's share: connect − (up + probes) − {SETTLE_SECONDS:.0f} s settling | "
          f"{overhead * 1000:.0f} ms | | | ≤ {GOAL_OVERHEAD_MS} ms |")
    steps = 0.0
    for key, label in STEP_LABELS.items():
        values = [r[key] * 1000 for r in step_times]
        steps += statistics.median(values)
        print(f"| … by hand: {label} | {statistics.median(values):.0f} ms | {min(values):.0f} ms | "
              f"{max(values):.0f} ms | |")
    add = statistics.median([r["add"] * 1000 for r in raw_times])
    print(f"| … by hand: these steps plus nmcli connection add | {steps + add:.0f} ms | | | |")
    print(f"| kill -9 of the app → profile gone, {len(teardowns)} runs | "
          f"{statistics.median(teardowns):.3f} s | {min(teardowns):.3f} s | "
          f"{max(teardowns):.3f} s | median < {GOAL_TEARDOWN_MEDIAN_S:.0f} s, each ≤ "
          f"{WATCHDOG_PROMISE_S} s |")
    print(f"\nProfiles left after the teardown runs: {len(left)}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
