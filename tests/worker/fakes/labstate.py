"""Shared state of the fake system tools of one test, kept in the test's directory.

The state holds what the fakes simulate (profiles, timers, addresses) and how the test wants them
to behave; every call is appended to a transcript, tagged with the mode of the calling worker.
Both are marshal data rather than JSON: a fake runs dozens of times per test, and importing json
would make up a third of its start-up.
"""

import contextlib
import fcntl
import marshal
import os

ROOT = os.environ.get("KIVO_LAB", "")


def read_state(root=None):
    with open(os.path.join(root or ROOT, "state"), "rb") as file:
        return marshal.load(file)


def write_state(state, root=None):
    path = os.path.join(root or ROOT, "state")
    with open(path + ".new", "wb") as file:
        marshal.dump(state, file)
    os.replace(path + ".new", path)


@contextlib.contextmanager
def locked(root=None):
    with open(os.path.join(root or ROOT, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = read_state(root)
        yield state
        write_state(state, root)


def record(mode, argv, stdin=None):
    entry = {"mode": mode, "argv": argv}
    if stdin is not None:
        entry["stdin"] = stdin
    # One small write to a file opened for appending: concurrent callers never interleave.
    with open(os.path.join(ROOT, "transcript"), "ab") as file:
        file.write(marshal.dumps(entry))


def read_transcript(root):
    entries = []
    with open(os.path.join(root, "transcript"), "rb") as file:
        while True:
            try:
                entries.append(marshal.load(file))
            except EOFError:
                return entries


def cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as file:
            return [part.decode("utf-8", "replace") for part in file.read().split(b"\0")[:-1]]
    except OSError:
        return []


def parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as file:
            return int(file.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def mode_of(pid):
    argv = cmdline(pid)
    for mode in ("--watch", "--recover", "--session"):
        if mode in argv:
            return mode[2:]
    return "test"


def outcome(behaviour, key):
    """How the next call of `key` behaves. A list is used up one entry per call; its last entry
    stays. An entry is an exit status, "hang", or a dict of rc, effect, stdout and kill."""
    value = behaviour.get(key, 0)
    if isinstance(value, list):
        value = value.pop(0) if len(value) > 1 else value[0]
    if value == "hang":
        value = {"hang": True, "effect": False}
    elif isinstance(value, int):
        value = {"rc": value}
    result = {"rc": 0, "hang": False, "stdout": None, "kill": None}
    result.update(value)
    result.setdefault("effect", result["rc"] == 0)
    return result
