"""Loaded by every Python of a worker test (through PYTHONPATH). In a watchdog copy of the worker
it records the start and, when the test asks for it, keeps the watchdog from ever saying READY."""

import os
import sys


def _watchdog_start():
    with open("/proc/self/cmdline", "rb") as file:
        argv = [part.decode("utf-8", "replace") for part in file.read().split(b"\0")[:-1]]
    if "--watch" not in argv or not os.environ.get("KIVO_LAB"):
        return
    fakes = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, fakes)
    try:
        import labstate
    finally:
        sys.path.remove(fakes)
    with labstate.locked() as state:
        labstate.record("spawn", argv)
        behaviour = state["watchdog"]
    if behaviour == "silent":
        import time

        time.sleep(3600)
    elif behaviour == "gone":
        os._exit(0)


_watchdog_start()
