"""The nmcli both the back end and the session worker see in the VPN tests.

Everything the worker asks is answered by the worker tests' fake, on the same simulated
NetworkManager. The back end's own queries can be scripted apart, under the state's "backend"
member: "types" answers the connection-type list, "uuid_show" (when set) the back end's UUID list.
"""

import os
import sys
import time

import labstate
import tool

TYPE_QUERY = ["-t", "-f", "TYPE", "connection", "show", "--active"]
UUID_QUERY = ["-t", "-f", "UUID", "connection", "show", "--active"]


def main():
    args = sys.argv[1:]
    mode = labstate.mode_of(os.getppid())
    with labstate.locked() as state:
        labstate.record(mode, ["nmcli"] + args)
        backend = state.setdefault("backend", {})
        if args == TYPE_QUERY:
            result = labstate.outcome(backend, "types")
            if result["stdout"] is None:
                result["stdout"] = "802-3-ethernet\n"
        elif mode == "test" and args == UUID_QUERY and "uuid_show" in backend:
            result = labstate.outcome(backend, "uuid_show")
        else:
            result = tool.nmcli(state, args)
    if result["hang"]:
        time.sleep(60)
    if result["stdout"]:
        sys.stdout.write(result["stdout"])
    return result["rc"]
