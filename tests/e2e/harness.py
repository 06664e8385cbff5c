"""Drive the real VPN Kivo app end to end: a private X server, WebKitWebDriver, one app.

A :class:`Kivo` owns, for one test:

* private ``HOME`` and ``XDG_{DATA,CACHE,CONFIG}_HOME`` / ``XDG_RUNTIME_DIR`` directories under a
  directory the caller gives (pytest's ``tmp_path``), so the app's web storage lives there;
* its own ``Xvfb`` on a free display (``-displayfd``), unless ``KIVO_E2E_DISPLAY`` names a display
  to use instead (a desktop, to watch a test run);
* its own ``WebKitWebDriver`` on a free loopback port, started with the environment the app
  inherits: the display, the private directories, the variables that keep GLib from starting a
  session bus, and a ``PATH`` whose first entry is a per-test directory for fake programs;
* a selenium session whose capabilities tell the driver to start the app with ``--automation``.

What tests get from it:

* :meth:`Kivo.invoke` / :meth:`Kivo.invoke_json`: call a command through
  ``window.__HOST_BRIDGE__.core.invoke`` in the page; the answer is ``("ok", value)`` or
  ``("error", value)``. ``invoke_json`` hands back ``JSON.stringify`` text made in the page, for
  checks of member order (a Python dict from WebDriver's JSON says nothing reliable about it).
* :meth:`Kivo.post_raw`: post a message straight to the ``kivo`` script message handler, bypassing
  the injected bridge (and so without the per-start key).
* :meth:`Kivo.install_fake`: put a program on the app's ``PATH`` that records each argv it is
  started with; :meth:`FakeProgram.calls` reads the record once every started copy has finished.
* :meth:`Kivo.restart`: end the session (the app quits) and start a new app on the same driver,
  display and directories.
* :attr:`Kivo.display`, :meth:`Kivo.x_tool`, :meth:`Kivo.toplevel_windows` for X tools
  (``xwininfo``, ``xprop``, ``xdotool``).
* :attr:`Kivo.app_pid` and :meth:`Kivo.app_processes` (the app and its WebKit children) for
  measurements from ``/proc``.
* :meth:`Kivo.screenshot`, taken after two animation frames so the picture shows the current DOM.

Teardown quits the session first (the app closes its window and exits), then stops the driver,
then the X server, and finally kills whatever is left of the processes this instance started: each
is started in a process group of its own and with a per-instance token in its environment, which
WebKit's helper processes inherit even after the app is gone and they are re-parented.

Which app: ``KIVO_APP`` (absolute, or relative to the repository root), by default
``build/src/vpn-kivo``. The binary must come from a build configured with ``-DKIVO_AUTOMATION=ON``;
other builds ignore ``--automation`` and the session never starts.

Environment knobs, for people rather than CI:

* ``KIVO_E2E_DISPLAY=:0`` runs the app on that display instead of a private Xvfb.
* ``KIVO_E2E_SCREENSHOTS=DIR`` makes the pytest fixtures save a PNG of the page, named after the
  test, into DIR when each test ends.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest
from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

REPO_ROOT = Path(__file__).resolve().parents[2]
PAGE_URL = "kivo://localhost/index.html"
APP_DATA_NAME = "rez.uvoriru.divuz"

# What the app needs on PATH besides the fake programs when a test keeps the system directories.
SYSTEM_PATH = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")

# GLib would autolaunch a session bus (and the accessibility bus) and leave both running.
QUIET_ENV = {"DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1", "WEBKIT_A11Y_BUS_ADDRESS": ""}

# Generous: the machine may be building C++ on every core while tests run.
START_TIMEOUT = 60.0
SCRIPT_TIMEOUT = 120.0
EXIT_GRACE = 10.0

_RUN_TOKEN_VAR = "KIVO_E2E_RUN"



class _Connection(RemoteConnection):
    """Selenium's connection without urllib3's retries: a request that timed out against a hung
    app would otherwise be sent three more times, each waiting the full timeout again."""

    def _get_connection_manager(self):
        manager = super()._get_connection_manager()
        manager.connection_pool_kw["retries"] = False
        return manager


# WebDriver answers a script only when it has finished; a hung app must not hang the run forever.
_Connection.set_timeout(SCRIPT_TIMEOUT + 30)


def app_binary() -> Path:
    """The app under test: ``KIVO_APP``, or ``build/src/vpn-kivo`` in the repository."""
    configured = Path(os.environ.get("KIVO_APP", "build/src/vpn-kivo"))
    return configured if configured.is_absolute() else REPO_ROOT / configured


def wait_until(predicate: Callable[[], Any], timeout: float, what: str, interval: float = 0.02) -> Any:
    """Poll ``predicate`` until it returns something truthy; return that, or fail naming ``what``."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# --- /proc -----------------------------------------------------------------------------------


def _read(path: str) -> bytes | None:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def proc_stat(pid: int) -> list[str] | None:
    """Fields of /proc/<pid>/stat after the command name (index 0 is field 3, the state)."""
    raw = _read(f"/proc/{pid}/stat")
    if raw is None:
        return None
    return raw[raw.rindex(b")") + 2 :].decode().split()


def process_name(pid: int) -> str | None:
    raw = _read(f"/proc/{pid}/comm")
    return raw.decode().strip() if raw is not None else None


def _all_pids() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children_of(pid: int) -> list[int]:
    found = []
    for candidate in _all_pids():
        fields = proc_stat(candidate)
        if fields is not None and int(fields[1]) == pid:
            found.append(candidate)
    return found


def descendants_of(pid: int) -> list[int]:
    found, queue = [], [pid]
    while queue:
        for child in children_of(queue.pop()):
            found.append(child)
            queue.append(child)
    return found


def is_alive(pid: int) -> bool:
    fields = proc_stat(pid)
    return fields is not None and fields[0] != "Z"


def _pids_with_token(token: str) -> list[int]:
    needle = f"{_RUN_TOKEN_VAR}={token}".encode() + b"\0"
    return [
        pid
        for pid in _all_pids()
        if pid != os.getpid() and needle in (_read(f"/proc/{pid}/environ") or b"")
    ]


# --- fake programs -----------------------------------------------------------------------------

_FAKE_SOURCE = """#!{python}
# Fake {name} for the end-to-end tests: records its arguments, one JSON list per start.
import json, os, sys
line = (json.dumps(sys.argv[1:]) + "\\n").encode()
fd = os.open({record!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
os.write(fd, line)
os.close(fd)
sys.exit({status})
"""


@dataclass
class FakeProgram:
    """A program on the app's PATH that records the argv of every start."""

    name: str
    path: Path
    record: Path
    # The process that starts the fake (the app; its pid changes with each restart).
    starter: Callable[[], int | None]

    def _running(self) -> bool:
        needle = str(self.path).encode()
        starter = self.starter()
        for pid in _all_pids():
            # One read per process: a copy changes its argv while we look (see below).
            cmdline = _read(f"/proc/{pid}/cmdline")
            if cmdline is None:
                continue
            if needle in cmdline.split(b"\0"):
                if is_alive(pid):
                    return True
            elif not cmdline:
                # posix_spawn returns once the child's exec is past its point of no return, but the
                # kernel fills in the new argv some milliseconds later (and empties it again while
                # the process exits): a live child of the starter without argv is a copy too.
                fields = proc_stat(pid)
                if fields is not None and fields[0] != "Z" and int(fields[1]) == starter:
                    return True
        return False

    def calls(self) -> list[list[str]]:
        """Every recorded argv (without argv[0]), in the order the copies wrote them.

        The app spawns with posix_spawn, which returns only after the new program is being
        executed, so once a command has answered, any copy it started either shows up as a process
        here or has already written its line: waiting for none to run makes the record final."""
        wait_until(lambda: not self._running(), START_TIMEOUT, f"fake {self.name} to finish")
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def reset(self) -> None:
        self.calls()
        self.record.unlink(missing_ok=True)


# --- X --------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class XWindow:
    id: int
    name: str | None
    wm_class: tuple[str, ...]
    width: int
    height: int
    x: int
    y: int


_XWININFO_LINE = re.compile(
    r'^     (0x[0-9a-f]+) (?:"(?P<name>.*)"|\(has no name\)): \((?P<cls>[^)]*)\)\s+'
    r"(?P<w>\d+)x(?P<h>\d+)\+(?P<x>-?\d+)\+(?P<y>-?\d+)"
)


def parse_toplevels(tree: str) -> list[XWindow]:
    """The root's direct children from ``xwininfo -root -tree`` output (5-space indent)."""
    windows = []
    for line in tree.splitlines():
        m = _XWININFO_LINE.match(line)
        if m:
            windows.append(
                XWindow(
                    id=int(m.group(1), 16),
                    name=m.group("name"),
                    wm_class=tuple(re.findall(r'"([^"]*)"', m.group("cls"))),
                    width=int(m.group("w")),
                    height=int(m.group("h")),
                    x=int(m.group("x")),
                    y=int(m.group("y")),
                )
            )
    return windows


def _die_with_parent() -> None:
    """preexec_fn: SIGKILL this child when the test process dies without tearing down (a ctest
    timeout kills it outright). Losing the X server then takes the app and WebKit down too."""
    import ctypes

    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the app under WebDriver ----------------------------------------------------------------------

_INVOKE_SCRIPT = """
const [command, args, asText, done] = arguments;
const shape = (value) => {
  if (value instanceof Error) return String(value);
  if (asText) return JSON.stringify(value);
  return value === undefined ? null : value;
};
window.__HOST_BRIDGE__.core.invoke(command, args).then(
  (value) => done(["ok", shape(value)]),
  (error) => done(["error", shape(error)]));
"""

_POST_RAW_SCRIPT = """
const [text, done] = arguments;
window.webkit.messageHandlers.kivo.postMessage(text).then(
  (value) => done(["ok", value]),
  (error) => done(["error", String(error)]));
"""

_TWO_FRAMES_SCRIPT = """
const done = arguments[0];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


class Kivo:
    """One app under test with its own X display, driver and data directories.

    Use as a context manager, or through the pytest fixtures below. ``root`` is an empty directory
    that will hold the private home and data; ``system_path=False`` leaves only the fake-program
    directory on PATH (the app and WebKit are started by absolute path and need nothing else).
    """

    def __init__(
        self,
        root: Path,
        app: Path | None = None,
        *,
        system_path: bool = True,
        extra_env: dict[str, str] | None = None,
        screen: str = "1280x1024x24",
    ) -> None:
        self.root = Path(root)
        self.app = Path(app) if app is not None else app_binary()
        self.screen = screen
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.cache_home = self.root / "cache"
        self.config_home = self.root / "config"
        self.runtime_dir = self.root / "runtime"
        self.bin_dir = self.root / "bin"
        # The app's temporary directory: connect attempts leave their private directories there.
        self.tmp_dir = self.root / "tmp"
        self.logs = self.root / "logs"
        self._token = uuid.uuid4().hex
        self._system_path = system_path
        self._extra_env = dict(extra_env or {})
        self._xvfb: subprocess.Popen | None = None
        self._driver_proc: subprocess.Popen | None = None
        self._display: str | None = None
        self._port: int | None = None
        self._app_pid: int | None = None
        self.driver: webdriver.Remote | None = None

    # --- life cycle ---------------------------------------------------------------------------

    def __enter__(self) -> "Kivo":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def start(self, *, wait_ready: bool = True) -> None:
        if not os.access(self.app, os.X_OK):
            raise FileNotFoundError(
                f"no app binary at {self.app}: build one with -DKIVO_AUTOMATION=ON and set KIVO_APP"
            )
        for directory in (self.home, self.data_home, self.cache_home, self.config_home, self.bin_dir, self.tmp_dir,
                          self.logs):
            directory.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        self._start_display()
        self._start_driver()
        self.start_session(wait_ready=wait_ready)

    def close(self) -> None:
        """Quit the session, then stop the driver, then the X server; kill any straggler."""
        with contextlib.suppress(Exception):
            self._end_session()
        if self._driver_proc is not None:
            _stop(self._driver_proc)
            self._driver_proc = None
        if self._xvfb is not None:
            _stop(self._xvfb)
            self._xvfb = None
        self._kill_stragglers()

    def restart(self, *, wait_ready: bool = True) -> None:
        """End this app (as a user closing the window would) and start a new one on the same
        driver, display and directories."""
        self._end_session()
        self.start_session(wait_ready=wait_ready)

    def start_session(self, *, wait_ready: bool = True) -> None:
        options = ArgOptions()
        options.ignore_local_proxy_environment_variables()
        options.set_capability("webkitgtk:browserOptions", {"binary": str(self.app), "args": ["--automation"]})
        before = set(children_of(self._driver_proc.pid))
        connection = _Connection(f"http://127.0.0.1:{self._port}", keep_alive=True, ignore_proxy=True)
        try:
            self.driver = webdriver.Remote(command_executor=connection, options=options)
        except Exception as error:
            raise RuntimeError(f"no WebDriver session; end of the driver's log:\n{self.log_tail()}") from error
        self.driver.set_script_timeout(SCRIPT_TIMEOUT)
        app_path = os.path.realpath(self.app)

        def find_app() -> int | None:
            for pid in children_of(self._driver_proc.pid):
                with contextlib.suppress(OSError):
                    if pid not in before and os.readlink(f"/proc/{pid}/exe") == app_path:
                        return pid
            return None

        self._app_pid = wait_until(find_app, START_TIMEOUT, "the app process")
        if wait_ready:
            self.wait_ready()

    def wait_ready(self) -> None:
        """Wait for the page to have loaded with the bridge installed and to have finished its
        start-up: its stored-session lookup is answered and it shows a screen. What a test does
        next (storing a session, scripting the provider) cannot race the page's own first calls."""
        wait_until(
            lambda: self.driver.execute_script(
                'return document.readyState === "complete" && "__HOST_BRIDGE__" in window'
                ' && document.querySelector("[data-screen]") !== null'
            ),
            START_TIMEOUT,
            "the page, its bridge and its start-up",
        )

    def _end_session(self) -> None:
        driver, self.driver = self.driver, None
        pid, self._app_pid = self._app_pid, None
        if driver is None:
            return
        helpers = descendants_of(pid) if pid is not None else []
        try:
            # DELETE session by hand: selenium's quit() would wait out its long script timeout
            # on an app that no longer answers. The app closes its window and exits.
            request = urllib.request.Request(
                f"http://127.0.0.1:{self._port}/session/{driver.session_id}", method="DELETE"
            )
            state = proc_stat(pid)[0] if pid is not None and is_alive(pid) else None
            if state not in (None, "T", "t"):
                with contextlib.suppress(OSError):
                    urllib.request.urlopen(request, timeout=30).close()
        finally:
            with contextlib.suppress(Exception):
                driver.command_executor.close()
            if pid is not None:
                # WebKit's helpers outlive the app by a moment; a new app must not share the
                # data directories with a network process still writing them.
                _end_processes([pid, *helpers], EXIT_GRACE)

    def _env(self) -> dict[str, str]:
        path = [str(self.bin_dir), *(SYSTEM_PATH if self._system_path else ())]
        env = {
            "PATH": os.pathsep.join(path),
            "DISPLAY": self._display or "",
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "TMPDIR": str(self.tmp_dir),
            "LANG": "C.UTF-8",
            _RUN_TOKEN_VAR: self._token,
            **QUIET_ENV,
        }
        env.update(self._x_auth())
        env.update(self._extra_env)
        return env

    def _x_auth(self) -> dict[str, str]:
        # A private Xvfb needs no cookie; a desktop's display given by KIVO_E2E_DISPLAY does.
        if self._xvfb is None and "XAUTHORITY" in os.environ:
            return {"XAUTHORITY": os.environ["XAUTHORITY"]}
        return {}

    def _start_display(self) -> None:
        configured = os.environ.get("KIVO_E2E_DISPLAY")
        if configured:
            self._display = configured
            return
        read_end, write_end = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                # -noreset: when its last client leaves, a server resets and drops a client whose
                # connection it had accepted but not yet set up (the next app, starting).
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", self.screen],
                pass_fds=[write_end],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=open(self.logs / "xvfb.log", "wb"),
                env={_RUN_TOKEN_VAR: self._token, "PATH": os.pathsep.join(SYSTEM_PATH)},
                start_new_session=True,
                preexec_fn=_die_with_parent,
            )
            os.close(write_end)
            write_end = -1
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError(f"Xvfb did not start, see {self.logs / 'xvfb.log'}")
                number += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self._display = ":" + number.decode().strip()

    def _start_driver(self) -> None:
        # The port is free when chosen but could be taken before the driver binds it: retry.
        for _ in range(5):
            self._port = _free_port()
            self._driver_proc = subprocess.Popen(
                ["/usr/bin/WebKitWebDriver", f"--port={self._port}"],
                env=self._env(),
                cwd=self.home,
                stdin=subprocess.DEVNULL,
                stdout=open(self.logs / "webdriver.log", "ab"),
                stderr=subprocess.STDOUT,
                start_new_session=True,
                preexec_fn=_die_with_parent,
            )
            try:
                wait_until(self._driver_answers, START_TIMEOUT, "WebKitWebDriver")
                return
            except RuntimeError:
                _stop(self._driver_proc)
                self._driver_proc = None
        raise RuntimeError(f"WebKitWebDriver did not start, see {self.logs / 'webdriver.log'}")

    def _driver_answers(self) -> bool:
        if self._driver_proc.poll() is not None:
            raise RuntimeError("WebKitWebDriver exited")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self._port}/status", timeout=2) as reply:
                return reply.status == 200
        except (urllib.error.URLError, OSError):
            return False

    def _kill_stragglers(self) -> None:
        for pid in _pids_with_token(self._token):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        with contextlib.suppress(TimeoutError):
            _wait_gone(_pids_with_token(self._token), 3)
        for pid in _pids_with_token(self._token):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    # --- what tests use -----------------------------------------------------------------------

    def log_tail(self, lines: int = 40) -> str:
        """The end of the driver's log, which also holds the app's and WebKit's output."""
        log = self.logs / "webdriver.log"
        return "\n".join(log.read_text(errors="replace").splitlines()[-lines:]) if log.exists() else ""

    @property
    def display(self) -> str:
        """The X display the app runs on, for X tools."""
        return self._display

    @property
    def app_pid(self) -> int:
        """PID of the running app (the driver's child); changes with each restart."""
        return self._app_pid

    def app_processes(self) -> dict[int, str]:
        """The app and its descendants (WebKitWebProcess, WebKitNetworkProcess, …): pid → name."""
        pids = [self._app_pid, *descendants_of(self._app_pid)]
        return {pid: name for pid in pids if (name := process_name(pid)) is not None}

    def invoke(self, command: str, args: Any = None) -> tuple[str, Any]:
        """Call a command through the page's bridge: ``("ok", value)`` or ``("error", value)``."""
        return tuple(self.driver.execute_async_script(_INVOKE_SCRIPT, command, args, False))

    def invoke_json(self, command: str, args: Any = None) -> tuple[str, str]:
        """Like :meth:`invoke`, with the value as ``JSON.stringify`` text made in the page."""
        return tuple(self.driver.execute_async_script(_INVOKE_SCRIPT, command, args, True))

    def post_raw(self, text: str) -> tuple[str, Any]:
        """Post ``text`` straight to the ``kivo`` message handler (no bridge, no key)."""
        return tuple(self.driver.execute_async_script(_POST_RAW_SCRIPT, text))

    def run_async(self, body: str, *args: Any) -> Any:
        """Run an async function body in the page; ``args`` are its ``arguments``.

        Example: ``kivo.run_async("const r = await fetch(arguments[0]); return r.status;", "/")``.
        A rejection comes back as ``{"error": String(error)}``."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, -1);"
            f"(async function () {{ {body} }}).apply(null, args)"
            ".then(done, (e) => done({error: String(e)}));"
        )
        return self.driver.execute_async_script(script, *args)

    def install_fake(self, name: str, *, exit_status: int = 0) -> FakeProgram:
        """Put a program called ``name`` first on the app's PATH; it records every argv it gets.

        Installing again under the same name starts a fresh record."""
        fake = FakeProgram(name, self.bin_dir / name, self.root / f"{name}.calls", lambda: self._app_pid)
        if fake.path.exists():
            fake.reset()
        fake.path.write_text(
            _FAKE_SOURCE.format(python=sys.executable if sys.executable else "/usr/bin/python3",
                                name=name, record=str(fake.record), status=exit_status)
        )
        fake.path.chmod(0o755)
        fake.record.unlink(missing_ok=True)
        return fake

    def install_browser(self, mode: str = "follow") -> Path:
        """Put ``tests/fixtures/fake_browser.py`` on the app's PATH as ``xdg-open``; ``mode`` is
        "follow" (it completes the provider's sign-in page) or "hold". Returns its record file."""
        record = self.root / "browser.calls"
        record.unlink(missing_ok=True)
        script = Path(__file__).resolve().parents[1] / "fixtures" / "fake_browser.py"
        opener = self.bin_dir / "xdg-open"
        opener.write_text(f'#!/bin/sh\nexec /usr/bin/python3 {script} --record {record} --mode {mode} "$@"\n')
        opener.chmod(0o755)
        return record

    def remove_fake(self, name: str) -> None:
        (self.bin_dir / name).unlink(missing_ok=True)

    def x_tool(self, *argv: str) -> str:
        """Run an X client (``xwininfo``, ``xprop``, ``xdotool``…) on the app's display; its stdout."""
        env = {"DISPLAY": self._display, "LC_ALL": "C.UTF-8", "PATH": os.pathsep.join(SYSTEM_PATH), **self._x_auth()}
        return subprocess.run(list(argv), env=env, check=True, capture_output=True, text=True, timeout=60).stdout

    def toplevel_windows(self) -> list[XWindow]:
        """The root window's children, as ``xwininfo -root -tree`` lists them."""
        return parse_toplevels(self.x_tool("xwininfo", "-root", "-tree"))

    def screenshot(self, path: Path) -> Path:
        """Save a PNG of the page once two animation frames have passed."""
        self.driver.execute_async_script(_TWO_FRAMES_SCRIPT)
        Path(path).write_bytes(self.driver.get_screenshot_as_png())
        return Path(path)


def _wait_gone(pids: list[int], timeout: float) -> None:
    wait_until(lambda: not any(is_alive(pid) for pid in pids), timeout, f"processes {pids} to exit")


def _end_processes(pids: list[int], grace: float) -> None:
    """Give the processes ``grace`` seconds to exit on their own, then SIGKILL the rest."""
    with contextlib.suppress(TimeoutError):
        _wait_gone(pids, grace)
        return
    for pid in pids:
        if is_alive(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    _wait_gone(pids, grace)


def _stop(process: subprocess.Popen) -> None:
    """SIGTERM the process, then SIGKILL its whole process group if it lingers."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            process.terminate()
        try:
            process.wait(timeout=EXIT_GRACE)
        except subprocess.TimeoutExpired:
            pass
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=EXIT_GRACE)


# --- pytest fixtures ----------------------------------------------------------------------------
# Import the ones a test module uses: `from harness import kivo  # noqa: F401`.


def _save_screenshot(instance: Kivo, name: str) -> None:
    directory = os.environ.get("KIVO_E2E_SCREENSHOTS")
    if directory and instance.driver is not None:
        Path(directory).mkdir(parents=True, exist_ok=True)
        with contextlib.suppress(Exception):
            instance.screenshot(Path(directory) / (re.sub(r"[^\w.-]+", "_", name) + ".png"))


@pytest.fixture
def kivo(tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[Kivo]:
    """A fresh app for this test alone."""
    with Kivo(tmp_path) as instance:
        yield instance
        _save_screenshot(instance, request.node.name)


@pytest.fixture(scope="module")
def kivo_shared(tmp_path_factory: pytest.TempPathFactory, request: pytest.FixtureRequest) -> Iterator[Kivo]:
    """One app for every test of a module that only reads: cheaper, but tests must leave no
    state behind (fakes are per test: install them again)."""
    with Kivo(tmp_path_factory.mktemp("kivo")) as instance:
        yield instance
        _save_screenshot(instance, request.module.__name__)


@pytest.fixture
def kivo_factory(tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[Callable[..., Kivo]]:
    """Start apps with options, e.g. ``kivo_factory(system_path=False)``; all end with the test."""
    started: list[Kivo] = []

    def make(**options: Any) -> Kivo:
        instance = Kivo(tmp_path / f"app{len(started)}", **options)
        started.append(instance)
        instance.__enter__()
        return instance

    yield make
    for index, instance in enumerate(started):
        _save_screenshot(instance, f"{request.node.name}-{index}")
        instance.close()
