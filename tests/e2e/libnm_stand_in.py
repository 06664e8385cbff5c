"""Session mode of the real worker script with NetworkManager's side of libnm stood in.

No NetworkManager runs in the end-to-end tests. A session worker started by the app is diverted
here by a start-up hook (see test_vpn.py): the script runs as it is, builds its WireGuard
connection with the real libnm and serialises it, and only the libnm client that would hand the
profile to NetworkManager is replaced. The stand-in reads the profile back with libnm, records what
it holds in the fake system's state ("wireguard" → "added"; instead of the private key, the public
key that belongs to it and a digest to look for it by) and marks it added and active there. The kernel's receive counter comes
from the state's "wireguard" → "rx" readings, as in the worker tests.
"""

import base64
import hashlib
import importlib.util
import sys

import labstate  # the worker tests' fakes: the hook puts them on the path


def describe(connection, NM):
    settings = connection.get_setting_connection()
    wireguard = connection.get_setting(NM.SettingWireGuard)
    peer = wireguard.get_peer(0)
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import x25519

    private = x25519.X25519PrivateKey.from_private_bytes(
        base64.b64decode(wireguard.get_private_key(), validate=True)
    )
    public = private.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )

    def ip(setting):
        return {
            "method": setting.get_method(),
            "addresses": [
                "%s/%d" % (a.get_address(), a.get_prefix())
                for a in (setting.get_address(i) for i in range(setting.get_num_addresses()))
            ],
            "dns": [setting.get_dns(i) for i in range(setting.get_num_dns())],
        }

    return {
        "id": settings.get_id(),
        "uuid": settings.get_uuid(),
        "type": settings.get_connection_type(),
        "interface": settings.get_interface_name(),
        "public_key_of_private_key": base64.b64encode(public).decode(),
        "private_key_sha256": hashlib.sha256(wireguard.get_private_key().encode()).hexdigest(),
        "peer": {
            "public_key": peer.get_public_key(),
            "endpoint": peer.get_endpoint(),
            "allowed_ips": [peer.get_allowed_ip(i, None) for i in range(peer.get_allowed_ips_len())],
            "persistent_keepalive": peer.get_persistent_keepalive(),
        },
        "ipv4": ip(connection.get_setting_ip4_config()),
        "ipv6": ip(connection.get_setting_ip6_config()),
    }


class Client:
    """Answers the two libnm calls the worker makes, from the main loop as libnm does."""

    def __init__(self, NM, GLib):
        self.NM, self.GLib = NM, GLib
        self.uuid = None

    def _answer(self, callback):
        self.GLib.idle_add(lambda: callback(self, None) and False)

    def add_connection2(self, settings, flags, args, ignore_out_result, cancellable, callback):
        connection = self.NM.SimpleConnection.new_from_dbus(settings)
        connection.verify()
        added = describe(connection, self.NM)
        added["in_memory"] = flags == self.NM.SettingsAddConnection2Flags.IN_MEMORY
        self.uuid = added["uuid"]
        with labstate.locked() as state:
            state["wireguard"]["added"] = added
            state["profiles"][self.uuid] = {"active": False}
        self._answer(callback)

    def add_connection2_finish(self, result):
        return (self.uuid, None)

    def activate_connection_async(self, profile, device, specific_object, cancellable, callback):
        with labstate.locked() as state:
            state["profiles"][profile]["active"] = True
        self._answer(callback)

    def activate_connection_finish(self, result):
        return Activated(self.NM)


class Activated:
    def __init__(self, NM):
        self.NM = NM

    def get_state(self):
        return self.NM.ActiveConnectionState.ACTIVATED


def received(interface):
    with labstate.locked() as state:
        readings = state["wireguard"]["rx"]
        return readings.pop(0) if len(readings) > 1 else readings[0]


def run(argv):
    import gi

    gi.require_version("NM", "1.0")
    from gi.repository import GLib, NM

    spec = importlib.util.spec_from_file_location("vpn_session", argv[0])
    worker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(worker)
    NM.Client.new = staticmethod(lambda cancellable: Client(NM, GLib))
    worker.wg_received = received
    sys.exit(worker.entry(argv[1:]))
