"""A stand-in session worker for the back end's decision: it keeps its input line, brings the
profile up in the simulated NetworkManager, prints the scripted answer and waits to be killed.

State member "worker": {"answer": text printed as is (may be empty), "activate": bool,
"hold": bool (keep the output open after the answer)}.
"""

import os
import sys
import time

import labstate


def main():
    uuid = sys.argv[-1]
    line = sys.stdin.buffer.readline().decode("utf-8", "replace")
    with labstate.locked() as state:
        script = state.get("worker", {})
        state["worker_input"] = line
        if script.get("activate", True):
            state["profiles"][uuid] = {"active": True}
    answer = script.get("answer", "")
    if answer:
        os.write(1, answer.encode())
    if not script.get("hold", False):
        os.close(1)
    time.sleep(600)
    return 0
