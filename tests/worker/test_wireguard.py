"""The WireGuard path: the profile built with the real libnm typelib, the NetworkManager calls
against a fake client, and session mode with those calls faked out (no NetworkManager runs here)."""

import base64
import json

import pytest

from expect import UUID, Expect, Repeat, assert_sequence

PRIVATE_KEY = base64.b64encode(bytes(range(1, 33))).decode()
SERVER_KEY = base64.b64encode(bytes(range(33, 65))).decode()
INTERFACE = "vpwg0f1e2d3c4b"
DATA = {
    "addresses": ["10.64.0.2/32", "fd00:64::2/128"],
    "allowedIps": ["0.0.0.0/0", "::/0"],
    "dns": ["10.64.0.1", "fd00:64::1"],
    "endpoint": "198.51.100.7:51820",
    "ipv6Enabled": True,
    "persistentKeepalive": 25,
    "serverPublicKey": SERVER_KEY,
}
PROFILE = {
    "id": "VPN Kivo session 0f1e2d3c",
    "uuid": UUID,
    "type": "wireguard",
    "interface-name": INTERFACE,
    "autoconnect": False,
    "private-key": PRIVATE_KEY,
    "private-key-flags": 0,
    "peer-routes": True,
    "ip4-auto-default-route": "TRUE",
    "ip6-auto-default-route": "TRUE",
    "peers": [
        {
            "public-key": SERVER_KEY,
            "endpoint": "198.51.100.7:51820",
            "allowed-ips": ["0.0.0.0/0", "::/0"],
            "persistent-keepalive": 25,
        }
    ],
    "ipv4": {
        "method": "manual",
        "never-default": False,
        "dns-priority": -50,
        "addresses": ["10.64.0.2/32"],
        "dns": ["10.64.0.1"],
    },
    "ipv6": {
        "method": "manual",
        "never-default": False,
        "dns-priority": -50,
        "addresses": ["fd00:64::2/128"],
        "dns": ["fd00:64::1"],
    },
}
DISABLED = {
    "method": "disabled",
    "never-default": False,
    "dns-priority": -50,
    "addresses": [],
    "dns": [],
}


@pytest.fixture
def wg(worker_module):
    worker_module.wireguard_modules()
    return worker_module


def describe(connection, NM):
    """Every setting the worker sets, read back from the connection."""
    setting = connection.get_setting_connection()
    wireguard = connection.get_setting_by_name("wireguard")

    def peer(p):
        return {
            "public-key": p.get_public_key(),
            "endpoint": p.get_endpoint(),
            "allowed-ips": [p.get_allowed_ip(i) for i in range(p.get_allowed_ips_len())],
            "persistent-keepalive": p.get_persistent_keepalive(),
        }

    def ip(s):
        addresses = [s.get_address(i) for i in range(s.get_num_addresses())]
        return {
            "method": s.get_method(),
            "never-default": s.get_never_default(),
            "dns-priority": s.get_dns_priority(),
            "addresses": ["%s/%d" % (a.get_address(), a.get_prefix()) for a in addresses],
            "dns": [s.get_dns(i) for i in range(s.get_num_dns())],
        }

    return {
        "id": setting.get_id(),
        "uuid": setting.get_uuid(),
        "type": setting.get_connection_type(),
        "interface-name": setting.get_interface_name(),
        "autoconnect": setting.get_autoconnect(),
        "private-key": wireguard.get_private_key(),
        "private-key-flags": int(wireguard.get_private_key_flags()),
        "peer-routes": wireguard.get_peer_routes(),
        "ip4-auto-default-route": wireguard.get_ip4_auto_default_route().value_nick.upper(),
        "ip6-auto-default-route": wireguard.get_ip6_auto_default_route().value_nick.upper(),
        "peers": [peer(wireguard.get_peer(i)) for i in range(wireguard.get_peers_len())],
        "ipv4": ip(connection.get_setting_ip4_config()),
        "ipv6": ip(connection.get_setting_ip6_config()),
    }


def with_peer(**changes):
    return [{**PROFILE["peers"][0], **changes}]


@pytest.mark.parametrize(
    "data, profile",
    [
        pytest.param({}, {}, id="dual stack"),
        pytest.param(
            {
                "ipv6Enabled": False,
                "allowedIps": ["0.0.0.0/0", "::/0", "2001:db8::1/32", "10.0.0.0/8"],
            },
            {"peers": with_peer(**{"allowed-ips": ["0.0.0.0/0", "10.0.0.0/8"]}), "ipv6": DISABLED},
            id="IPv6 disabled",
        ),
        pytest.param(
            {"addresses": ["fd00:64::2/128"]},
            {"ipv4": DISABLED},
            id="no IPv4 address",
        ),
        pytest.param(
            {
                "addresses": ["10.64.0.2/+24", "10.64.0.3/024", "::ffff:10.64.0.4/+128"],
                "allowedIps": ["10.0.0.1/+8", "::ffff:0:0/096"],
                "dns": ["10.64.0.1"],
                "persistentKeepalive": 0,
            },
            {
                "peers": with_peer(
                    **{
                        "allowed-ips": ["10.0.0.1/8", "::ffff:0.0.0.0/96"],
                        "persistent-keepalive": 0,
                    }
                ),
                "ipv4": {**PROFILE["ipv4"], "addresses": ["10.64.0.2/24", "10.64.0.3/24"]},
                "ipv6": {**PROFILE["ipv6"], "addresses": ["::ffff:10.64.0.4/128"], "dns": []},
            },
            id="the provider's text forms",
        ),
    ],
)
def test_connection_carries_every_setting(wg, data, profile):
    connection = wg.wg_connection({**DATA, **data}, PRIVATE_KEY, UUID, INTERFACE)
    assert describe(connection, wg.NM) == {**PROFILE, **profile}


@pytest.mark.parametrize(
    "endpoint, expected",
    [
        ("vpn.vpn-kivo.example:51820", "vpn.vpn-kivo.example:51820"),
        ("[2001:db8::7]:51820", "[2001:db8::7]:51820"),
        ("[[2001:db8::7]]]:+051820", "[2001:db8::7]:51820"),
        ("2001:db8::7:443", "[2001:db8::7]:443"),
        ("[198.51.100.7]:51820", "198.51.100.7:51820"),
        ("[::ffff:198.51.100.7]:51820", "[::ffff:198.51.100.7]:51820"),
    ],
)
def test_endpoint_forms_reach_libnm_in_its_own_form(wg, endpoint, expected):
    connection = wg.wg_connection({**DATA, "endpoint": endpoint}, PRIVATE_KEY, UUID, INTERFACE)
    assert describe(connection, wg.NM)["peers"][0]["endpoint"] == expected


@pytest.mark.parametrize(
    "data, key",
    [
        pytest.param({}, base64.b64encode(bytes(31)).decode(), id="key of 31 bytes"),
        pytest.param({}, PRIVATE_KEY.rstrip("="), id="key without padding"),
        pytest.param({}, PRIVATE_KEY + "\n", id="key with a line feed"),
        pytest.param(
            {},
            base64.urlsafe_b64encode(b"\xfb\xff" * 16).decode(),
            id="key in the URL-safe alphabet",
        ),
        pytest.param({}, PRIVATE_KEY[:-2] + "B=", id="key with stray low bits"),
        pytest.param(
            {"serverPublicKey": base64.b64encode(bytes(31)).decode()},
            PRIVATE_KEY,
            id="server key of 31 bytes",
        ),
        pytest.param({"endpoint": "198.51.100.7"}, PRIVATE_KEY, id="endpoint without port"),
        pytest.param(
            {"allowedIps": ["10.0.0.0/33"]}, PRIVATE_KEY, id="allowed IP beyond its family"
        ),
    ],
)
def test_rejected_keys_and_peer_values(wg, data, key):
    with pytest.raises(wg.Failure):
        wg.wg_connection({**DATA, **data}, key, UUID, INTERFACE)


class FakeClient:
    """Answers libnm's asynchronous calls from the main loop, or never."""

    def __init__(self, GLib, add="answer", activation="answer", states=()):
        self.GLib = GLib
        self.add = add
        self.activation = activation
        self.states = list(states)
        self.calls = []
        self.cancellable = None

    def _answer(self, callback):
        self.GLib.idle_add(lambda: callback(self, "result") and False)

    def add_connection2(self, settings, flags, args, ignore_out_result, cancellable, callback):
        self.calls.append(("add", settings, flags, args, ignore_out_result))
        self.cancellable = cancellable
        if self.add != "silent":
            self._answer(callback)

    def add_connection2_finish(self, result):
        if self.add == "error":
            raise self.GLib.Error("add refused", "nm-settings-error-quark", 1)
        return ("remote profile", None)

    def activate_connection_async(self, profile, device, specific_object, cancellable, callback):
        self.calls.append(("activate", profile, device, specific_object))
        self._answer(callback)

    def activate_connection_finish(self, result):
        if self.activation == "raise":
            # What a kernel without WireGuard gives at once.
            raise self.GLib.Error("Operation not supported", "nm-device-error-quark", 1)
        return self  # the client doubles as the active connection

    def get_state(self):
        return self.states.pop(0) if len(self.states) > 1 else self.states[0]


@pytest.fixture
def nm_client(wg, monkeypatch):
    """Makes NM.Client.new hand out the given fake; `created` tells whether it was asked for."""
    made = []

    def install(client):
        monkeypatch.setattr(wg.NM.Client, "new", lambda cancellable: made.append(client) or client)
        return made

    return install


def test_profile_is_added_in_memory_with_its_secret(wg, nm_client):
    client = FakeClient(wg.GLib)
    nm_client(client)
    request = {"data": DATA, "private_key": PRIVATE_KEY, "protocol": "wireguard"}

    assert wg.wg_profile(request, UUID) == (client, "remote profile", INTERFACE)
    [(call, settings, flags, args, ignore_out_result)] = client.calls
    assert (call, flags, ignore_out_result) == (
        "add",
        wg.NM.SettingsAddConnection2Flags.IN_MEMORY,
        True,
    )
    assert (args.get_type_string(), args.unpack()) == ("a{sv}", {})
    settings = settings.unpack()
    assert settings["connection"]["id"] == PROFILE["id"]
    assert settings["wireguard"]["private-key"] == PRIVATE_KEY


@pytest.mark.parametrize(
    "add, key, asked",
    [
        pytest.param("silent", PRIVATE_KEY, True, id="NetworkManager does not answer"),
        pytest.param("error", PRIVATE_KEY, True, id="NetworkManager refuses"),
        pytest.param(
            "answer",
            base64.b64encode(bytes(31)).decode(),
            False,
            id="bad key, NetworkManager not asked",
        ),
    ],
)
def test_profile_failures(wg, nm_client, monkeypatch, add, key, asked):
    monkeypatch.setattr(wg, "NM_LIMIT", 0.2)
    client = FakeClient(wg.GLib, add=add)
    made = nm_client(client)

    with pytest.raises(wg.Failure):
        wg.wg_profile({"data": DATA, "private_key": key}, UUID)
    assert bool(made) == asked
    if add == "silent":
        assert client.cancellable.is_cancelled()


@pytest.mark.parametrize(
    "activation, states, limit, succeeds",
    [
        pytest.param("answer", ["ACTIVATING", "ACTIVATING", "ACTIVATED"], 25, True, id="activated"),
        pytest.param("raise", [], 25, False, id="raises at once"),
        pytest.param("answer", ["ACTIVATING", "DEACTIVATED"], 25, False, id="deactivated"),
        pytest.param("answer", ["ACTIVATING"], 0.3, False, id="never activated"),
    ],
)
def test_activation(wg, monkeypatch, activation, states, limit, succeeds):
    monkeypatch.setattr(wg, "WG_ACTIVATE_LIMIT", limit)
    client = FakeClient(
        wg.GLib,
        activation=activation,
        states=[getattr(wg.NM.ActiveConnectionState, s) for s in states],
    )

    if succeeds:
        wg.wg_activate(client, "remote profile")
    else:
        with pytest.raises(wg.Failure):
            wg.wg_activate(client, "remote profile")
    assert client.calls == [("activate", "remote profile", None, None)]


@pytest.mark.parametrize(
    "content, count",
    [(b"1234\n", 1234), (b"", 0), (b"12x\n", 0), (None, 0)],
)
def test_received_counter(wg, monkeypatch, tmp_path, content, count):
    opened = []

    def fake_open(path, mode="r"):
        opened.append(path)
        if content is None:
            raise FileNotFoundError(path)
        (tmp_path / "rx_bytes").write_bytes(content)
        return open(tmp_path / "rx_bytes", mode)

    monkeypatch.setattr(wg, "open", fake_open, raising=False)
    assert wg.wg_received(INTERFACE) == count
    assert opened == ["/sys/class/net/%s/statistics/rx_bytes" % INTERFACE]


REQUEST = {"data": DATA, "private_key": PRIVATE_KEY, "protocol": "wireguard"}
FAILURE = (
    b'{"connected": false, "error": "VPN could not be established safely. The temporary profile was'
    b' removed; check your subscription, NetworkManager and strongSwan."}\n'
)
SUCCESS = b'{"connected": true, "ipv4": true, "ipv6": true, "protocol": "wireguard"}\n'


@pytest.mark.parametrize(
    "wireguard, result, steps",
    [
        pytest.param(
            {"rx": [100, 250]},
            SUCCESS,
            lambda x, app: x.probe_ok(*x.bound("10.10.0.2", INTERFACE))
            + x.probe_ok(*x.bound("fd00:10::2", INTERFACE))
            + ["wg_received " + INTERFACE, x.renew()],
            id="connected",
        ),
        pytest.param(
            {"rx": [100, 100]},
            FAILURE,
            lambda x, app: x.probe_ok(*x.bound("10.10.0.2", INTERFACE))
            + x.probe_ok(*x.bound("fd00:10::2", INTERFACE))
            + ["wg_received " + INTERFACE],
            id="nothing received",
        ),
        pytest.param({"activate": "fail"}, FAILURE, None, id="activation refused"),
        pytest.param({"profile": "fail"}, FAILURE, None, id="profile refused"),
    ],
)
def test_wireguard_session(lab, worker_module, wireguard, result, steps):
    x = Expect(lab, worker_module.URLS)
    lab.update(lambda state: state["wireguard"].update(wireguard))
    stdin = json.dumps(REQUEST, separators=(",", ":"), sort_keys=True).encode() + b"\n"
    app = lab.start("--session", UUID, stdin=stdin, harness="wg_session.py")

    assert app.line() == result
    app.exit()
    out, err = app.finish()

    expected = x.probe_ok() + ["wg_profile " + UUID]
    if wireguard.get("profile") != "fail":
        expected += [
            *x.arm(),
            x.spawn(app),
            x.addresses,
            "wg_received " + INTERFACE,
            "wg_activate " + UUID,
        ]
    if steps:
        expected += [x.check, x.addresses] + steps(x, app)
    if result == SUCCESS:
        expected.append(Repeat(x.check, x.renew()))
    assert_sequence(lab.transcript(), expected + x.final())
    assert (out, err) == (result, b"")
    assert not [line for line in lab.transcript("session", "spawn", "watch") if PRIVATE_KEY in line]
    assert lab.state()["profiles"] == {}
    assert lab.watchdogs() == []
