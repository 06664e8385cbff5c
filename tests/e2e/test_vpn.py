"""Connecting, checking and disconnecting an IKEv2 session through the real app, with the system
tools it runs replaced, at their own absolute paths, by the stateful fakes of the VPN tests."""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from harness import Kivo
from provider_namespace import DEMO_EMAIL, DEMO_PASSWORD, in_private_namespace
from provider_namespace import provider  # noqa: F401  (pytest fixture)

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "fixtures"))
sys.path.insert(0, str(TESTS / "worker" / "fakes"))

import keyring_session  # noqa: E402
import labstate  # noqa: E402

if not in_private_namespace():
    pytest.skip("needs the private namespaces of its CTest entry", allow_module_level=True)

DEMO_EAP_PASSWORD = "kivo-eap-demo-2024"
TOOLS = ("nmcli", "systemd-run", "systemctl", "curl", "ip")
SYSTEM_BIN = "/usr/bin"
DISCONNECTED = {
    "connected": False, "ipv4": False, "ipv6": False, "location_id": None, "protocol": None
}
# The VPN tests' nmcli fake leaves standard input unread; this one keeps what it is handed there.
NMCLI = """#!/usr/bin/python3 -S
import os, sys
sys.path[:0] = {fakes!r}
import nmcli
if "/dev/stdin" in sys.argv:
    with open(os.path.join(os.environ["KIVO_LAB"], "nmcli-stdin"), "a") as record:
        record.write(sys.stdin.read())
sys.exit(nmcli.main())
"""
CONNECTED = {"connected": True, "ipv4": True, "ipv6": True, "location_id": 1, "protocol": "ikev2"}
# Mounted over the interpreter's own start-up hook in this mount namespace only: a session worker
# the app starts runs with NetworkManager's side of libnm stood in (libnm_stand_in.py).
SESSION_HOOK = """import sys
if len(sys.argv) >= 3 and sys.argv[0].endswith("/vpn-session.py") and sys.argv[1] == "--session":
    sys.path[:0] = {paths!r}
    import libnm_stand_in
    libnm_stand_in.run(sys.argv)
"""


@contextlib.contextmanager
def fake_system_tools(root: Path):
    """The VPN tests' fakes as the tools in /usr/bin, for this mount namespace only. nmcli is not
    installed, so a bind mount has nothing to cover: an overlay adds the fakes to the directory.
    /bin and /sbin are links into /usr, so they show the same files."""
    if not in_private_namespace():
        raise RuntimeError("the fake tools may only cover /usr/bin inside the private namespace")
    for link in ("/bin", "/sbin"):
        if not os.path.islink(link):
            raise RuntimeError(f"{link} is a directory of its own; it would keep the real tools")
    lab = root / "lab"
    subprocess.run(
        ["/usr/bin/python3", str(TESTS / "vpn" / "fakes" / "lab.py"), "init", str(lab)],
        env={**os.environ, "KIVO_WORKER_FAKES": str(TESTS / "worker" / "fakes")},
        check=True,
    )
    # The upper layer lives on a tmpfs: the test's directory may be on a file system that cannot
    # be one (an overlay, as in many containers).
    layers = root / "layers"
    layers.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(layers)], check=True)
    try:
        upper, work = layers / "upper", layers / "work"
        upper.mkdir()
        work.mkdir()
        for tool in TOOLS:
            shutil.copy2(lab / "bin" / tool, upper / tool)
        nmcli = upper / "nmcli"
        fakes = [str(TESTS / "vpn" / "fakes"), str(TESTS / "worker" / "fakes")]
        nmcli.write_text(NMCLI.format(fakes=fakes))
        nmcli.chmod(0o755)
        subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={SYSTEM_BIN},upperdir={upper},workdir={work}", SYSTEM_BIN],
            check=True,
        )
        try:
            yield lab
        finally:
            # Lazily: umount itself is started from the overlay and so keeps it busy.
            subprocess.run(["umount", "--lazy", SYSTEM_BIN], check=False)
    finally:
        subprocess.run(["umount", "--lazy", str(layers)], check=False)


@contextlib.contextmanager
def libnm_stand_in(root: Path):
    if not in_private_namespace():
        raise RuntimeError("the start-up hook may only be replaced inside the private namespace")
    import sysconfig

    target = os.path.realpath(os.path.join(sysconfig.get_paths()["stdlib"], "sitecustomize.py"))
    hook = root / "sitecustomize.py"
    hook.write_text(SESSION_HOOK.format(paths=[str(TESTS / "e2e"), str(TESTS / "worker" / "fakes")]))
    subprocess.run(["mount", "--bind", str(hook), target], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", target], check=False)


@pytest.fixture
def app(tmp_path, provider):
    provider.reset()
    with fake_system_tools(tmp_path) as lab:
        with keyring_session.KeyringSession(tmp_path / "keyring") as keyring:
            environment = {**keyring.environment, "KIVO_LAB": str(lab)}
            with Kivo(tmp_path / "app", extra_env=environment) as kivo:
                kivo.lab = lab
                kivo.keyring = keyring
                yield kivo


def test_ikev2_session_connects_reports_and_disconnects_without_the_password_in_any_argv(app):
    outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "ok", user

    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)
    outcome, status = app.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
    assert (outcome, status) == ("ok", CONNECTED), labstate.read_transcript(str(app.lab))
    state = labstate.read_state(str(app.lab))
    assert [p["active"] for p in state["profiles"].values()] == [True]
    assert app.invoke("vpn_status") == ("ok", CONNECTED)

    assert app.invoke("vpn_disconnect") == ("ok", DISCONNECTED)
    assert labstate.read_state(str(app.lab))["profiles"] == {}
    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)

    calls = labstate.read_transcript(str(app.lab))
    # The password did reach nmcli, on standard input, so its absence below means something.
    assert DEMO_EAP_PASSWORD in (app.lab / "nmcli-stdin").read_text()
    assert {c["argv"][0] for c in calls} >= {"nmcli", "systemd-run", "systemctl", "curl", "ip"}
    leaked = [c["argv"] for c in calls if any(DEMO_EAP_PASSWORD in part for part in c["argv"])]
    assert leaked == []


def test_the_connect_button_reaches_a_registered_session_and_back(app):
    from selenium.webdriver.common.by import By

    from harness import wait_until

    outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "ok", user
    app.restart()  # the page restores the session at start and shows the VPN screen

    def button():
        return app.driver.find_element(By.CSS_SELECTOR, 'button[data-action="connect"]')

    def active_profiles():
        return [p["active"] for p in labstate.read_state(str(app.lab))["profiles"].values()]

    wait_until(lambda: app.driver.find_elements(By.CSS_SELECTOR, 'button[data-action="connect"]'),
               30, "the VPN screen")
    button().click()
    wait_until(lambda: active_profiles() == [True], 60, "an active profile")
    wait_until(lambda: app.invoke("vpn_status")[1]["connected"], 30, "a connected status")
    wait_until(lambda: button().is_enabled(), 30, "the connect button to be usable again")

    button().click()
    wait_until(lambda: labstate.read_state(str(app.lab))["profiles"] == {}, 60, "the profile gone")
    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)


def test_sign_out_takes_the_vpn_down_before_it_forgets_the_session(app):
    outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "ok", user
    outcome, status = app.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
    assert (outcome, status) == ("ok", CONNECTED), labstate.read_transcript(str(app.lab))

    # Called directly, without the page's own vpn_disconnect first.
    assert app.invoke("auth_logout") == ("ok", None)
    assert labstate.read_state(str(app.lab))["profiles"] == {}
    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)
    assert keyring_session.items(app.keyring.address, "rez.uvoriru.divuz", "access-token") == []


def test_wireguard_from_the_page_reaches_the_worker_which_builds_the_profile_with_libnm(
    app, provider, tmp_path
):
    from selenium.webdriver.common.by import By

    from harness import wait_until

    outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "ok", user
    labstate.write_state({**labstate.read_state(str(app.lab)),
                          "wireguard": {"profile": "ok", "activate": "ok", "rx": [0, 4096]}},
                         str(app.lab))
    app.restart()
    wait_until(lambda: app.driver.find_elements(By.CSS_SELECTOR, 'button[data-protocol="wireguard"]'),
               30, "the VPN screen")
    app.driver.find_element(By.CSS_SELECTOR, 'button[data-protocol="wireguard"]').click()

    with libnm_stand_in(tmp_path):
        app.driver.find_element(By.CSS_SELECTOR, 'button[data-action="connect"]').click()
        wait_until(lambda: app.invoke("vpn_status")[1]["connected"], 60, "a connected status")
    assert app.invoke("vpn_status") == ("ok", {**CONNECTED, "protocol": "wireguard"})

    [request] = [r for r in provider.requests() if r["path"] == "/api/v1/vpn/wireguard/configuration"]
    body = json.loads(request["body"])
    assert list(body) == ["device_uuid", "platform", "public_key", "server", "supports_ipv6"]
    assert (body["platform"], body["server"], body["supports_ipv6"]) == ("linux", "de-fra-wg1", True)
    [item] = keyring_session.items(app.keyring.address, "rez.uvoriru.divuz", "wireguard-device-id")
    assert item["locked"] is False

    state = labstate.read_state(str(app.lab))
    added = state["wireguard"]["added"]
    uuid = added["uuid"]
    assert [p["active"] for p in state["profiles"].values()] == [True]
    # The profile holds the key whose public half the app sent the provider, and the provider's
    # demo configuration for this device.
    assert added["public_key_of_private_key"] == body["public_key"]
    assert added["in_memory"] is True
    assert (added["id"], added["type"], added["interface"]) == (
        "VPN Kivo session " + uuid[:8], "wireguard", "vpwg" + uuid.replace("-", "")[:10])
    locations = provider.fetch("GET", "/api/v1/vpn/groupbyuserid",
                               headers={"Authorization": "Bearer " + provider.token()}).json()
    frankfurt = next(v for v in locations["vpns"] if v["id"] == 1)
    assert added["peer"]["public_key"] == frankfurt["wireguardServer"]["publicKey"]
    assert added["peer"]["endpoint"] == frankfurt["server"] + ":51820"
    assert added["ipv4"]["method"] == "manual" and added["ipv6"]["method"] == "manual"

    # No program the worker ran got the private key among its arguments.
    def windows(text):
        return {text[i:i + 44] for i in range(max(len(text) - 43, 0))}

    arguments = [part for call in labstate.read_transcript(str(app.lab)) for part in call["argv"]]
    assert arguments
    digests = {hashlib.sha256(w.encode()).hexdigest() for part in arguments for w in windows(part)}
    assert added["private_key_sha256"] not in digests

    assert app.invoke("vpn_disconnect") == ("ok", DISCONNECTED)
    assert labstate.read_state(str(app.lab))["profiles"] == {}


@pytest.mark.parametrize(
    "body, message",
    [
        ('{"completed":true,"vpns":' + "[" * 100_000 + "]" * 100_000 + "}", "The server did not return valid JSON."),
        ('{"completed":true,"vpns":[{"id":1,"groupId":2,"server":"de-1.vp', "The server did not return valid JSON."),
        ('{"completed":true,"vpns":{"id":1}}', "The selected VPN location is unavailable."),
        ('{"completed":true,"vpns":[{"id":1,"groupId":"2","server":["x"]}]}', "This item is not a VPN server."),
    ],
    ids=["deep", "cut", "vpns-object", "wrong-types"],
)
def test_hostile_locations_refuse_the_connect_before_anything_starts(app, provider, body, message):
    outcome, user = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "ok", user
    provider.script(method="GET", path="/api/v1/vpn/groupbyuserid", status=200, body_text=body,
                    headers={"Content-Type": "application/json"})
    outcome, error = app.invoke("vpn_connect", {"locationId": 1, "protocol": "ikev2"})
    assert (outcome, error["message"]) == ("error", message)
    assert labstate.read_state(str(app.lab))["profiles"] == {}
    assert app.invoke("vpn_status") == ("ok", DISCONNECTED)
