"""The real app, driven from its page, raises a real IKEv2 tunnel in the lab and takes it down on
every path, leaving nothing behind.

Runs inside the lab's client (tests/lab/run_tests.sh starts it there, in a mount namespace of
its own): a real NetworkManager with charon-nm, the lab's strongSwan gateway, the systemd user
manager, a real gnome-keyring and the provider simulator, whose locations point at the gateway.
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "e2e"), str(TESTS / "fixtures"), str(TESTS / "lab")]

import keyring_session  # noqa: E402
import lab  # noqa: E402
from provider import ProviderSim  # noqa: E402

if os.environ.get("KIVO_LAB_INSIDE") != "1":
    pytest.skip("runs inside the lab's client (tests/lab/run_tests.sh)", allow_module_level=True)

from harness import Kivo, wait_until  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

DEMO_EMAIL, DEMO_PASSWORD = "demo@vpn-kivo.example", "demo-password"
RUNTIME = "/run/user/0"
LOST = "The VPN was disconnected. Check your Internet connection before reconnecting."
FAILED = (
    "VPN could not be established safely. Check your subscription and NetworkManager VPN support."
    " Recovery remains armed."
)
ANOTHER = "Another VPN is active. Disconnect it before starting this connection."
DISCONNECTED = {"connected": False, "ipv4": False, "ipv6": False, "location_id": None,
                "protocol": None}


def command(*argv: str) -> str:
    env = {**os.environ, "XDG_RUNTIME_DIR": RUNTIME}
    return subprocess.run(argv, capture_output=True, text=True, env=env).stdout


def profiles() -> list[str]:
    """Every NetworkManager profile the app made (the lab's own uplink is not one)."""
    lines = command("nmcli", "-t", "-f", "UUID,NAME", "connection", "show").splitlines()
    return [line.split(":", 1)[0] for line in lines if "VPN Kivo session" in line]


def active_profiles() -> list[str]:
    lines = command("nmcli", "-t", "-f", "UUID,NAME", "connection", "show", "--active")
    return [line.split(":", 1)[0] for line in lines.splitlines() if "VPN Kivo session" in line]


def timers() -> list[str]:
    listing = command("systemctl", "--user", "list-units", "--all", "--plain", "--no-legend",
                      "vpn-kivo-session-*")
    return [line.split()[0] for line in listing.splitlines() if line.split()[:1]
            and line.split()[0].endswith(".timer")]


def watchdogs() -> list[int]:
    return [pid for pid, argv in processes() if "--watch" in argv]


def processes() -> list[tuple[int, list[str]]]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                argv = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            found.append((int(entry), [a.decode(errors="replace") for a in argv if a]))
    return found


def virtual_addresses() -> list[str]:
    links = json.loads(command("ip", "-j", "address", "show"))
    return [a["local"] for link in links for a in link.get("addr_info", ())
            if a.get("scope") == "global" and a["local"].startswith(("198.18.2.", "fd6b:2:"))]


def nothing_left() -> bool:
    return not profiles() and not watchdogs() and not virtual_addresses()


@contextlib.contextmanager
def lab_provider(scratch: Path):
    """The simulator at the provider's name with the lab's gateway in its locations, its CA in this
    mount namespace's trust store."""
    with ProviderSim(state_dir=scratch / "sim", port=443, hostname=lab.PROVIDER,
                     lab_gateway=(lab.GATEWAY, lab.EAP_PASSWORD)) as sim:
        trust = scratch / "ca-certificates.crt"
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        trust.write_bytes(Path(bundle).read_bytes() + Path(sim.ca).read_bytes())
        subprocess.run(["mount", "--bind", str(trust), bundle], check=True)
        try:
            yield sim
        finally:
            subprocess.run(["umount", bundle], check=False)


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    with lab_provider(tmp_path_factory.mktemp("provider")) as sim:
        yield sim


@pytest.fixture
def app(tmp_path, provider):
    provider.reset()
    with keyring_session.KeyringSession(tmp_path / "keyring") as keyring:
        environment = {**keyring.environment, "XDG_RUNTIME_DIR": RUNTIME,
                       "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/dbus/system_bus_socket"}
        with Kivo(tmp_path / "app", extra_env=environment) as kivo:
            outcome, user = kivo.invoke("auth_login", {"email": DEMO_EMAIL,
                                                       "password": DEMO_PASSWORD})
            assert outcome == "ok", user
            kivo.restart()  # the page restores the session and shows the VPN screen
            wait_until(lambda: kivo.driver.find_elements(By.CSS_SELECTOR, CONNECT), 30,
                       "the VPN screen")
            yield kivo
    wait_until(nothing_left, 30, "no profile, watchdog or virtual address left")


CONNECT = 'button[data-action="connect"]'


def page_text(kivo: Kivo) -> str:
    return kivo.driver.find_element(By.TAG_NAME, "body").text


def click_connect(kivo: Kivo) -> None:
    kivo.driver.find_element(By.CSS_SELECTOR, CONNECT).click()


def connected(kivo: Kivo) -> None:
    click_connect(kivo)
    try:
        wait_until(lambda: "Connected via IKEv2 · IPv4 ✓ · IPv6 ✓" in page_text(kivo), 60,
                   "the page to show the tunnel proven over IPv4 and IPv6")
    except TimeoutError:
        pytest.fail("the page shows: " + page_text(kivo))


def test_a_click_raises_a_proven_tunnel_and_the_next_click_leaves_nothing(app):
    connected(app)
    assert len(active_profiles()) == 1
    uuid = active_profiles()[0]
    assert timers() == [f"vpn-kivo-session-{uuid}.timer"]
    assert len(watchdogs()) == 1
    assert virtual_addresses()
    outcome, status = app.invoke("vpn_status")
    assert (outcome, status["connected"], status["ipv4"], status["ipv6"]) == ("ok", True, True, True)

    click_connect(app)  # now the Disconnect button
    wait_until(lambda: "Ready to connect" in page_text(app), 30, "the disconnected page")
    assert (profiles(), virtual_addresses()) == ([], [])
    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)
    # The app kills the worker once the profile is gone; the watchdog sees its parent change at
    # its next look, within one watch period and one probe, and ends after a harmless cleanup.
    wait_until(lambda: not watchdogs(), 3 + 5 + 2, "the watchdog to end")
    # Nobody stops the recovery timer: it fires 90 s after its last renewal, finds nothing to
    # remove and is collected. Its script must still be there for that.
    assert timers() == [f"vpn-kivo-session-{uuid}.timer"]
    assert (app.tmp_dir / f"vpn-kivo-{uuid}" / "vpn-session.py").is_file()
    # Its last renewal was at the latest now: 90 s, one second of accuracy, the nmcli calls.
    wait_until(lambda: not timers(), 90 + 1 + 5, "the recovery timer to fire and go")
    assert profiles() == []
    assert "kivo-lab-uplink" in command("nmcli", "-t", "-f", "NAME", "connection", "show",
                                        "--active").split()


def test_the_watchdog_removes_the_tunnel_of_a_killed_app(app):
    connected(app)
    os.kill(app.app_pid, signal.SIGKILL)
    wait_until(nothing_left, 3 + 5 + 5, "the watchdog's teardown")


def test_the_recovery_timer_removes_the_tunnel_when_every_process_is_killed(app):
    connected(app)
    uuid = active_profiles()[0]
    workers = [pid for pid, argv in processes() if "--session" in argv or "--watch" in argv]
    assert len(workers) == 2
    for pid in [app.app_pid, *workers]:
        os.kill(pid, signal.SIGKILL)
    # The last renewal was at the latest now: the lease fires within 90 s and its one second of
    # accuracy, and nmcli then takes the profile down and deletes it.
    killed = time.monotonic()
    wait_until(lambda: not profiles(), 90 + 5, "the recovery timer's teardown")
    assert time.monotonic() - killed <= 90 + 1 + 1
    wait_until(lambda: not timers(), 10, "the fired timer to be collected")
    assert timers() == [] and uuid not in profiles()


def test_a_cut_uplink_ends_the_tunnel_and_the_page_says_so(app):
    connected(app)
    subprocess.run(["ip", "link", "set", "kl0", "down"], check=True)
    try:
        wait_until(lambda: LOST in page_text(app), 3 + 2 * 5 + 15 + 3 + 5,
                   "the lost-VPN message")
        assert profiles() == []
    finally:
        subprocess.run(["ip", "link", "set", "kl0", "up"], check=True)
        subprocess.run(["nmcli", "--wait", "10", "connection", "up", "kivo-lab-uplink"],
                       capture_output=True)


def test_a_wrong_password_fails_with_the_one_sentence_and_leaves_nothing(app, provider):
    document = provider.fetch("GET", "/api/v1/vpn/groupbyuserid",
                              headers={"Authorization": "Bearer " + provider.token()}).json()
    document["user"]["passwordText"] = "not the password"
    provider.script(method="GET", path="/api/v1/vpn/groupbyuserid", status=200, body=document)
    outcome, error = app.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
    assert (outcome, error["message"]) == ("error", FAILED)
    assert nothing_left()


def test_another_active_vpn_refuses_before_anything_starts(app):
    other = "4f0c5d0e-2a51-4c1e-9b8e-0d7d2a6c3b11"
    add = ["nmcli", "connection", "add", "save", "no", "type", "vpn", "vpn-type", "strongswan",
           "connection.id", "another VPN", "connection.uuid", other, "vpn.data",
           f"address={lab.GATEWAY},method=eap,user={DEMO_EMAIL},password-flags=2,virtual=yes,"
           "encap=yes,local-identity=vpn-kivo.example,remote-identity=vpn-kivo.example"]
    subprocess.run(add, check=True, capture_output=True)
    env = {**os.environ, "DISPLAY": app.display}
    up = ["nmcli", "--wait", "30", "connection", "up", "uuid", other, "passwd-file", "/dev/stdin"]
    secret = "vpn.secrets.password:" + lab.EAP_PASSWORD.replace("\\", "\\\\").replace(" ", "\\040")
    try:
        subprocess.run(up, input=(secret + "\n").encode(), env=env, check=True, capture_output=True)
        # Earlier tests' recovery timers may still wait for their time: compare, not count.
        before = (set(os.listdir(app.tmp_dir)) if app.tmp_dir.exists() else set(), timers())
        outcome, error = app.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
        assert (outcome, error["message"]) == ("error", ANOTHER)
        after = (set(os.listdir(app.tmp_dir)) if app.tmp_dir.exists() else set(), timers())
        assert after == before and watchdogs() == []
    finally:
        subprocess.run(["nmcli", "--wait", "5", "connection", "delete", "uuid", other],
                       capture_output=True)


def test_neither_the_eap_password_nor_the_token_shows_in_any_argv_or_file(app, provider):
    secrets = [lab.EAP_PASSWORD.encode(), lab.EAP_PASSWORD.strip().encode()]
    # The app's own access token, as the provider saw it on its last request.
    token = provider.requests()[-1]["headers"]["authorization"].removeprefix("Bearer ")
    assert token
    secrets.append(token.encode())
    seen: list[str] = []
    click_connect(app)
    deadline = time.monotonic() + 60
    while "Connected via IKEv2" not in page_text(app) and time.monotonic() < deadline:
        seen += leaks(secrets, app)
    seen += leaks(secrets, app)
    assert "Connected via IKEv2" in page_text(app)
    assert seen == []
    click_connect(app)
    wait_until(lambda: "Ready to connect" in page_text(app), 30, "the disconnected page")


def leaks(secrets: list[bytes], app: Kivo) -> list[str]:
    found = []
    for pid, _ in processes():
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        found += [f"argv of {pid}" for secret in secrets if secret in argv]
    for directory in [app.tmp_dir]:
        for path in directory.rglob("*"):
            try:
                if path.is_file() and not path.is_symlink():
                    data = path.read_bytes()
                    found += [str(path) for secret in secrets if secret in data]
            except OSError:
                continue
    return found
