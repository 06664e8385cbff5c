"""Fixtures for the session worker tests.

The worker under test is the generated script named by KIVO_WORKER_SCRIPT. Each test gets a
`Lab`: a private directory with a copy of that script (long waits shortened by rewriting their
constants), fake nmcli, systemd-run, systemctl, curl and ip on a PATH of their own, their shared
state and the transcript of every call. Workers are started through a stand-in for the app
(fakes/app.py) so a test can make "the program" exit. Teardown kills every process whose command
line mentions the lab directory, process group by process group.
"""

import importlib.util
import json
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from expect import PASSWORD, PYTHON

FAKES = Path(__file__).resolve().parent / "fakes"
sys.path.insert(0, str(FAKES))
import labstate  # noqa: E402
TOOLS = ("nmcli", "systemd-run", "systemctl", "curl", "ip")
GUARD = 30  # seconds before a test gives up waiting on a hung worker

# Every lab's script copy waits this little. Limits that single tests shorten stay at a second or
# two: a fake has to start and record its call within them, also on a loaded machine.
FAST = {"SETTLE_TIME": 0, "RENEW_PERIOD": 0.2}


def generated_script():
    path = os.environ.get("KIVO_WORKER_SCRIPT")
    if not path:
        pytest.fail("KIVO_WORKER_SCRIPT must name the generated vpn-session.py (run through ctest)")
    return Path(path)


def copy_script(destination, constants):
    text = generated_script().read_text()
    for name, value in constants.items():
        text, count = re.subn(rf"^{name} = .*$", f"{name} = {value!r}", text, flags=re.M)
        if count != 1:
            pytest.fail(f"the worker script has no single line '{name} = …' to shorten")
    destination.write_text(text)
    return destination


def load_worker(path, name="vpn_session"):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def render(entry):
    line = shlex.join(entry["argv"])
    if "stdin" in entry:
        line += "  <<< " + json.dumps(entry["stdin"])
    return line


class App:
    """A worker started through the stand-in app; stdout and stderr are kept for checks."""

    def __init__(self, lab, argv, stdin):
        self.process = subprocess.Popen(
            [PYTHON, "-S", str(FAKES / "app.py"), *argv],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=lab.env,
            start_new_session=True,
        )
        self.pid = self.process.pid
        self.out = b""
        self.err = b""
        if stdin is not None:
            self.process.stdin.write(stdin)
        self.process.stdin.close()

    def _read(self, until):
        streams = {self.process.stdout: "out", self.process.stderr: "err"}
        deadline = time.monotonic() + GUARD
        while streams and not until():
            readable, _, _ = select.select(
                list(streams), [], [], max(0, deadline - time.monotonic())
            )
            if not readable:
                pytest.fail("the worker hung; output so far: %r" % self.out)
            for stream in readable:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    del streams[stream]
                else:
                    setattr(self, streams[stream], getattr(self, streams[stream]) + chunk)

    def line(self):
        """Waits for the first line on standard output and returns it."""
        self._read(lambda: b"\n" in self.out)
        return self.out.split(b"\n", 1)[0] + b"\n"

    def finish(self):
        """Waits until the worker has closed its output and returns everything it wrote."""
        self._read(lambda: False)
        return self.out, self.err

    def exit(self):
        """The app exits at once (and is reaped, so its process id is gone)."""
        self.process.kill()
        self.process.wait()

    def status(self):
        return self.process.wait(GUARD)


class Lab:
    def __init__(self, root, constants):
        self.root = root
        root.mkdir()
        self.script = copy_script(root / "vpn-session.py", {**FAST, **constants})
        self.bin = root / "bin"
        self.bin.mkdir()
        for tool in TOOLS:
            wrapper = self.bin / tool
            wrapper.write_text(
                f"#!/usr/bin/python3 -S\nimport sys\nsys.path.insert(0, {str(FAKES)!r})\n"
                "import tool\nsys.exit(tool.main())\n"
            )
            wrapper.chmod(0o755)
        (root / "lock").touch()
        (root / "transcript").touch()
        labstate.write_state(
            {
                "profiles": {},
                "timers": {},
                "other_active": ["5b1cbb0c-58d4-4e16-9d7c-0d0f61b8a111"],
                "uplink": [
                    ["192.0.2.10", "global"],
                    ["2001:db8:1::10", "global"],
                    ["fe80::10", "link"],
                ],
                "tunnel": ["10.10.0.2", "fd00:10::2"],
                "tunnel_devices": ["ipsec0", "tun0"],
                "gateway_password": PASSWORD,
                "behaviour": {},
                "curl": {},
                "watchdog": "normal",
                "wireguard": {"profile": "ok", "activate": "ok", "rx": [0]},
            },
            str(root),
        )
        self.env = {
            "PATH": str(self.bin),
            "PYTHONPATH": str(FAKES / "site_hook"),
            "PYTHONDONTWRITEBYTECODE": "1",
            "KIVO_LAB": str(root),
            "LANG": "C.UTF-8",
        }
        self.apps = []

    def state(self):
        return labstate.read_state(str(self.root))

    def update(self, change):
        """Changes the fakes' state as one step, under their lock."""
        with labstate.locked(str(self.root)) as state:
            change(state)

    def set(self, **members):
        self.update(lambda state: state.update(members))

    def behave(self, **behaviour):
        """How fake calls answer, by call name: nmcli_add, nmcli_up, nmcli_show, nmcli_down,
        nmcli_delete, systemd_run, systemctl_is_active, systemctl_restart, systemctl_stop, ip."""
        self.update(lambda state: state["behaviour"].update(behaviour))

    def transcript(self, *modes):
        modes = modes or ("session", "spawn")
        entries = labstate.read_transcript(str(self.root))
        return [render(entry) for entry in entries if entry["mode"] in modes]

    def start(self, *args, stdin=None, harness=None):
        argv = [PYTHON, str(self.script), *args]
        if harness:
            argv = [PYTHON, str(FAKES / harness), str(self.script), *args]
        app = App(self, argv, stdin)
        self.apps.append(app)
        return app

    def run(self, *args):
        """Runs the worker directly (recovery and entry-point checks)."""
        return subprocess.run(
            [PYTHON, str(self.script), *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=self.env,
            timeout=GUARD,
        )

    def processes(self, marker=None):
        """Live processes of this lab, or those whose arguments include `marker`."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    argv = cmdline.read().decode("utf-8", "replace").split("\0")
            except (OSError, IndexError):
                continue
            if (
                int(pid) != os.getpid()
                and any(str(self.root) in part for part in argv)
                and (marker is None or marker in argv)
            ):
                found.append(int(pid))
        return found

    def watchdogs(self):
        return self.processes("--watch")

    def wait_for(self, condition, what):
        deadline = time.monotonic() + GUARD
        while not condition():
            if time.monotonic() > deadline:
                pytest.fail("gave up waiting for " + what)
            time.sleep(0.02)

    def close(self):
        for _ in range(50):
            pids = self.processes()
            if not pids:
                break
            for pid in pids:
                try:
                    group = os.getpgid(pid)
                    if group != os.getpgrp():
                        os.killpg(group, signal.SIGKILL)
                    else:
                        os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
        for app in self.apps:
            app.process.kill()
            app.process.wait()
            for stream in (app.process.stdout, app.process.stderr):
                stream.close()


@pytest.fixture
def make_lab(tmp_path):
    labs = []

    def make(**constants):
        lab = Lab(tmp_path / f"lab{len(labs)}", constants)
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


@pytest.fixture
def lab(make_lab):
    return make_lab()


@pytest.fixture(scope="session")
def worker_module():
    """The generated script as a module, for its constants and its WireGuard functions."""
    return load_worker(generated_script())
