"""Runs the worker script's session mode with its libnm operations replaced by fakes.

Usage: wg_session.py SCRIPT --session UUID. No NetworkManager runs in the tests, so
`wg_profile`, `wg_activate` and `wg_received` act on the fake tools' state instead; everything
else, the watchdog included, is the real script. How the fakes behave comes from the state's
"wireguard" member: "profile" and "activate" ("ok" or "fail") and "rx", the counter readings.
"""

import importlib.util
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import labstate  # noqa: E402

spec = importlib.util.spec_from_file_location("vpn_session", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)


def wg_profile(request, uuid):
    interface = "vpwg" + uuid.replace("-", "")[:10]
    labstate.record("session", ["wg_profile", uuid])
    if not isinstance(request.get("data"), dict) or not isinstance(request.get("private_key"), str):
        raise worker.Failure("bad request")
    with labstate.locked() as state:
        fails = state["wireguard"]["profile"] == "fail"
        if not fails:
            state["profiles"][uuid] = {"active": False}
    if fails:
        raise worker.Failure("add refused")
    return "client", uuid, interface


def wg_activate(client, profile):
    labstate.record("session", ["wg_activate", profile])
    with labstate.locked() as state:
        fails = state["wireguard"]["activate"] == "fail"
        if not fails:
            state["profiles"][profile]["active"] = True
    if fails:
        raise worker.Failure("activation refused")


def wg_received(interface):
    labstate.record("session", ["wg_received", interface])
    with labstate.locked() as state:
        readings = state["wireguard"]["rx"]
        return readings.pop(0) if len(readings) > 1 else readings[0]


worker.wg_profile = wg_profile
worker.wg_activate = wg_activate
worker.wg_received = wg_received
sys.exit(worker.entry(sys.argv[2:]))
