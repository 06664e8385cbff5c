#!/usr/bin/python3
"""Memory and idle CPU of the program users run (a build without automation).

shell_bench.py needs WebDriver and therefore an automation build, which keeps compositing on for
screenshots; the shipped program turns it off. This measures the shipped binary as a user starts
it: a private Xvfb, empty home and data directories, no session bus (so no keyring and no stored
session: the page settles on the sign-in screen). Per run it samples the summed PSS of the app and
its WebKit children every second for --seconds, and the CPU time over the last --idle-seconds.

Run: /usr/bin/python3 bench/shipped_memory.py [--app build/app/src/vpn-kivo] [--runs 5]
     [--env NAME=VALUE ...] [--json raw.json]
The Markdown report goes to standard output, progress to standard error.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402  (the /proc helpers)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def pss_mb(pid: int) -> float:
    rollup = (harness._read(f"/proc/{pid}/smaps_rollup") or b"").decode()
    return next((int(line.split()[1]) for line in rollup.splitlines() if line.startswith("Pss:")), 0) / 1024


def label(pid: int) -> str:
    raw = harness._read(f"/proc/{pid}/cmdline") or b""
    return os.path.basename(raw.split(b"\0")[0].decode()) or str(pid)


def processes(app_pid: int) -> list[int]:
    return [app_pid, *harness.descendants_of(app_pid)]


def cpu_seconds(app_pid: int) -> float:
    total = 0
    for pid in processes(app_pid):
        fields = harness.proc_stat(pid)
        if fields is not None:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def start_xvfb() -> tuple[subprocess.Popen, str]:
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, f":{number}"


def one_run(app: Path, seconds: int, idle_seconds: int, extra_env: dict[str, str]) -> dict:
    xvfb, display = start_xvfb()
    with tempfile.TemporaryDirectory(prefix="kivo-shipped-") as root:
        home = Path(root)
        env = {
            "PATH": os.pathsep.join(harness.SYSTEM_PATH),
            "DISPLAY": display,
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_RUNTIME_DIR": str(home / "runtime"),
            "TMPDIR": str(home),
            "LANG": "C.UTF-8",
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_A11Y_BUS_ADDRESS": "",
            **extra_env,
        }
        (home / "runtime").mkdir(mode=0o700)
        proc = subprocess.Popen([str(app)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            samples = []
            cpu_mark = None
            for second in range(1, seconds + 1):
                time.sleep(1)
                if proc.poll() is not None:
                    raise RuntimeError(f"the app exited with {proc.returncode}")
                per_process: dict[str, float] = {}
                for pid in processes(proc.pid):
                    per_process[label(pid)] = per_process.get(label(pid), 0) + pss_mb(pid)
                samples.append(per_process)
                if second == seconds - idle_seconds:
                    cpu_mark = (cpu_seconds(proc.pid), time.monotonic())
            cpu_now, wall_now = cpu_seconds(proc.pid), time.monotonic()
            idle_cpu = 100 * (cpu_now - cpu_mark[0]) / (wall_now - cpu_mark[1])
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            xvfb.terminate()
            xvfb.wait()
    return {"samples": samples, "idle_cpu_percent": idle_cpu}


def report(runs: list[dict], args: argparse.Namespace, extra_env: dict[str, str]) -> str:
    def summed(sample: dict[str, float]) -> float:
        return sum(sample.values())

    lines = [
        f"`date -u`: {time.strftime('%a %b %d %H:%M:%S UTC %Y', time.gmtime())}; "
        f"app `{args.app}`; extra environment: {' '.join(f'{k}={v}' for k, v in extra_env.items()) or 'none'}; "
        f"load average {os.getloadavg()[0]:.2f}",
        "",
        "| measurement | median | runs |",
        "| --- | ---: | --- |",
    ]
    for at in (3, 10, args.seconds):
        values = [summed(run["samples"][at - 1]) for run in runs]
        lines.append(f"| summed PSS after {at} s (MB) | {statistics.median(values):.0f} | "
                     + ", ".join(f"{v:.0f}" for v in values) + " |")
    peaks = [max(summed(s) for s in run["samples"]) for run in runs]
    lines.append(f"| highest summed PSS (MB) | {statistics.median(peaks):.0f} | " + ", ".join(f"{v:.0f}" for v in peaks) + " |")
    cpu = [run["idle_cpu_percent"] for run in runs]
    lines.append(f"| idle CPU over the last {args.idle_seconds} s (% of one core) | {statistics.median(cpu):.2f} | "
                 + ", ".join(f"{v:.2f}" for v in cpu) + " |")
    lines += ["", "| process | PSS at the end (MB, median) |", "| --- | ---: |"]
    for name in sorted({name for run in runs for name in run["samples"][-1]}):
        lines.append(f"| {name} | {statistics.median(run['samples'][-1].get(name, 0) for run in runs):.0f} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", type=Path, default=Path(__file__).resolve().parent.parent / "build/app/src/vpn-kivo")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--idle-seconds", type=int, default=15)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if not args.idle_seconds < args.seconds or args.seconds < 10:
        parser.error("need --seconds of at least 10 and --idle-seconds below it")
    extra_env = dict(item.split("=", 1) for item in args.env)
    runs = []
    for number in range(1, args.runs + 1):
        print(f"run {number}/{args.runs}", file=sys.stderr)
        runs.append(one_run(args.app, args.seconds, args.idle_seconds, extra_env))
    if args.json:
        args.json.write_text(json.dumps(runs, indent=1))
    print(report(runs, args, extra_env))
    return 0


if __name__ == "__main__":
    sys.exit(main())
