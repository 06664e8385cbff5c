"""Sets up and inspects the fake system of one VPN test (called by the C++ fixture).

  lab.py init ROOT          state, lock, transcript and a bin directory of fake tools
  lab.py set ROOT JSON      merges the members of JSON into the state (dicts one level deep)
  lab.py state ROOT         the state as JSON
  lab.py transcript ROOT    every recorded call as a JSON list of {"mode", "argv"[, "stdin"]}
"""

import json
import os
import sys

WORKER_FAKES = os.environ["KIVO_WORKER_FAKES"]
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, WORKER_FAKES)
import labstate  # noqa: E402

WRAPPER = (
    "#!/usr/bin/python3 -S\nimport sys\nsys.path[:0] = [{here!r}, {fakes!r}]\n"
    "import {module}\nsys.exit({module}.main())\n"
)
# Records the worker's argument vector, then becomes the real interpreter under the same pid.
PYTHON = '#!/bin/sh\nprintf "%s\\0" "$@" >> "$KIVO_LAB/python-argv"\nexec /usr/bin/python3 "$@"\n'


def init(root):
    os.makedirs(os.path.join(root, "bin"))
    for name, module in (
        ("nmcli", "nmcli"),
        ("systemd-run", "tool"),
        ("systemctl", "tool"),
        ("curl", "tool"),
        ("ip", "tool"),
    ):
        write_tool(root, name, WRAPPER.format(here=HERE, fakes=WORKER_FAKES, module=module))
    write_tool(root, "python3", PYTHON)
    write_tool(root, "fake-worker", WRAPPER.format(here=HERE, fakes=WORKER_FAKES, module="worker"))
    open(os.path.join(root, "lock"), "w").close()
    open(os.path.join(root, "transcript"), "w").close()
    labstate.write_state(
        {
            "profiles": {},
            "timers": {},
            "other_active": ["5b1cbb0c-58d4-4e16-9d7c-0d0f61b8a111"],
            "uplink": [["192.0.2.10", "global"], ["2001:db8:1::10", "global"]],
            "tunnel": ["10.10.0.2", "fd00:10::2"],
            "tunnel_devices": ["ipsec0"],
            "behaviour": {},
            "backend": {},
            "curl": {},
            "watchdog": "normal",
            "wireguard": {"profile": "ok", "activate": "ok", "rx": [0]},
        },
        root,
    )


def write_tool(root, name, text):
    path = os.path.join(root, "bin", name)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def merge(root, change):
    with labstate.locked(root) as state:
        for key, value in change.items():
            if isinstance(value, dict) and isinstance(state.get(key), dict):
                state[key].update(value)
            else:
                state[key] = value


def main(argv):
    command, root = argv[0], argv[1]
    if command == "init":
        init(root)
    elif command == "set":
        merge(root, json.loads(argv[2]))
    elif command == "state":
        print(json.dumps(labstate.read_state(root)))
    elif command == "transcript":
        print(json.dumps(labstate.read_transcript(root)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
