#!/usr/bin/python3
"""Shell benchmark: cold start, memory, bridge round trip and idle CPU of the real app.

Each run starts everything from scratch through the end-to-end harness (private Xvfb,
WebKitWebDriver, empty data directories) and measures, in this order:

  start    app process start (its /proc starttime) → the page's first auth_capabilities answer
           (Date.now() in the page); includes WebDriver's session set-up, so an upper bound
  memory   peak RSS (VmHWM) and PSS (smaps_rollup) of the app and each WebKit child process,
           once right after the first answer and once at the end of the run
  bridge   1000 sequential awaited auth_capabilities calls, then 1000 at once (Promise.all),
           timed in the page with performance.now() (1 ms ticks: sequential calls are timed
           in batches of 50, the median is over the batches' per-call means)
  idle     CPU time (utime+stime of the app and its children) over a wall-clock window while the
           page polls auth_capabilities every 3 s and writes the answer into the DOM
  again    a second start on the same data directories (X server and driver kept), start to
           first answer as above

Run: /usr/bin/python3 bench/shell_bench.py [--runs 5] [--idle-seconds 30] [--json raw.json]
The app comes from KIVO_APP as for the end-to-end tests (an automation build).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

import harness  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

GOAL_FIRST_ANSWER_MS = 400
GOAL_PSS_MB = 150
GOAL_ROUND_TRIP_MS = 0.5
ROUND_TRIP_BATCH = 50

# Runs as soon as the session exists: waits for the bridge itself, so nothing of the harness's
# readiness polling sits between the app's start and the first call.
FIRST_ANSWER_SCRIPT = """
const done = arguments[0];
const attempt = () => {
  if (!("__HOST_BRIDGE__" in window)) { setTimeout(attempt, 1); return; }
  window.__HOST_BRIDGE__.core.invoke("auth_capabilities").then(
    () => done({at: Date.now(), href: location.href}),
    (error) => done({error: String(error)}));
};
attempt();
"""

# performance.now() ticks in whole milliseconds in this WebKit, several times a call's cost: the
# sequential calls are timed in batches, and the median is taken over the batches' per-call means.
ROUND_TRIP_SCRIPT = """
const [count, batch, done] = arguments;
const invoke = () => window.__HOST_BRIDGE__.core.invoke("auth_capabilities");
(async () => {
  let tick = Infinity;
  for (let i = 0, last = performance.now(); i < 100000; i++) {
    const now = performance.now();
    if (now > last) { tick = Math.min(tick, now - last); last = now; }
  }
  for (let i = 0; i < 50; i++) await invoke();
  const perCall = [];
  const start = performance.now();
  for (let done = 0; done < count; done += batch) {
    const t = performance.now();
    for (let i = 0; i < batch; i++) await invoke();
    perCall.push((performance.now() - t) / batch);
  }
  const sequentialTotal = performance.now() - start;
  const parallelStart = performance.now();
  await Promise.all(Array.from({length: count}, invoke));
  const parallelTotal = performance.now() - parallelStart;
  perCall.sort((a, b) => a - b);
  const mid = perCall.length >> 1;
  const median = perCall.length % 2 ? perCall[mid] : (perCall[mid - 1] + perCall[mid]) / 2;
  done({sequentialTotal, median, parallelTotal, tick});
})().catch((error) => done({error: String(error)}));
"""

IDLE_POLL_SCRIPT = """
const out = document.createElement("pre");
out.id = "bench-poll";
document.body.appendChild(out);
let polls = 0;
window.__benchPoll = setInterval(async () => {
  const value = await window.__HOST_BRIDGE__.core.invoke("auth_capabilities");
  polls += 1;
  out.textContent = polls + " " + JSON.stringify(value);
}, 3000);
"""


def boot_epoch() -> float:
    """Wall-clock time of boot. /proc/stat's btime is the same instant cut to whole seconds,
    too coarse for a start-up measured in milliseconds: take the fraction from the clocks."""
    btime = next(int(line.split()[1]) for line in open("/proc/stat") if line.startswith("btime "))
    precise = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    if not 0 <= precise - btime < 2:
        raise RuntimeError(f"boot time from the clocks ({precise}) disagrees with btime ({btime})")
    return precise


def process_start_epoch(pid: int) -> float:
    starttime_ticks = int(harness.proc_stat(pid)[19])
    return boot_epoch() + starttime_ticks / CLOCK_TICKS


def process_label(pid: int) -> str:
    raw = harness._read(f"/proc/{pid}/cmdline") or b""
    return os.path.basename(raw.split(b"\0")[0].decode()) or harness.process_name(pid) or str(pid)


def memory(app: harness.Kivo) -> dict[str, dict[str, float]]:
    """Per process (by program name): VmHWM and PSS in MB."""
    result = {}
    for pid in app.app_processes():
        status = (harness._read(f"/proc/{pid}/status") or b"").decode()
        rollup = (harness._read(f"/proc/{pid}/smaps_rollup") or b"").decode()
        hwm = next((int(line.split()[1]) for line in status.splitlines() if line.startswith("VmHWM:")), 0)
        pss = next((int(line.split()[1]) for line in rollup.splitlines() if line.startswith("Pss:")), 0)
        label = process_label(pid)
        entry = result.setdefault(label, {"hwm_mb": 0.0, "pss_mb": 0.0})
        entry["hwm_mb"] += hwm / 1024
        entry["pss_mb"] += pss / 1024
    return result


def cpu_seconds(app: harness.Kivo) -> float:
    total = 0
    for pid in app.app_processes():
        fields = harness.proc_stat(pid)
        if fields is not None:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def one_run(idle_seconds: float, round_trips: int, extra_env: dict[str, str]) -> dict:
    with tempfile.TemporaryDirectory(prefix="kivo-bench-") as root:
        app = harness.Kivo(Path(root), extra_env=extra_env)
        try:
            app.start(wait_ready=False)
            started = process_start_epoch(app.app_pid)
            first = app.driver.execute_async_script(FIRST_ANSWER_SCRIPT)
            if "error" in first or first["href"] != harness.PAGE_URL:
                raise RuntimeError(f"first call failed: {first}")
            run = {"first_answer_ms": first["at"] - started * 1000}
            run["memory_ready"] = memory(app)

            trips = app.driver.execute_async_script(ROUND_TRIP_SCRIPT, round_trips, ROUND_TRIP_BATCH)
            if "error" in trips:
                raise RuntimeError(f"round trips failed: {trips}")
            run["round_trip_mean_ms"] = trips["sequentialTotal"] / round_trips
            run["round_trip_median_ms"] = trips["median"]
            run["parallel_total_ms"] = trips["parallelTotal"]
            run["timer_tick_ms"] = trips["tick"]

            app.driver.execute_script(IDLE_POLL_SCRIPT)
            time.sleep(3)  # let the first poll and whatever the round trips left behind settle
            cpu_before, wall_before = cpu_seconds(app), time.monotonic()
            time.sleep(idle_seconds)
            cpu_after, wall_after = cpu_seconds(app), time.monotonic()
            run["idle_cpu_percent"] = 100 * (cpu_after - cpu_before) / (wall_after - wall_before)
            polls = app.driver.execute_script("return document.getElementById('bench-poll').textContent")
            run["idle_polls_seen"] = int(polls.split()[0])
            run["memory_end"] = memory(app)

            # For comparison: a second start on the same data directories, X server and driver.
            app.restart(wait_ready=False)
            started = process_start_epoch(app.app_pid)
            again = app.driver.execute_async_script(FIRST_ANSWER_SCRIPT)
            if "error" in again:
                raise RuntimeError(f"first call after the restart failed: {again}")
            run["warm_first_answer_ms"] = again["at"] - started * 1000
        except Exception as error:
            raise RunFailed(f"{type(error).__name__}: {error}\n{app.log_tail()}") from error
        finally:
            app.close()
    return run


class RunFailed(Exception):
    pass


def machine() -> dict[str, str]:
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    mem_kb = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal:"))
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True, text=True)
    return {
        "date": subprocess.run(["date", "-u"], capture_output=True, text=True).stdout.strip(),
        "nproc": subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(),
        "cpu": cpu,
        "memory": f"{mem_kb / 1024 / 1024:.1f} GiB",
        "kernel": platform.release(),
        "webkitgtk": webkit.stdout.strip() or "?",
        "loadavg_before": open("/proc/loadavg").read().split(" ", 3)[:3],
    }


def median(values):
    return statistics.median(values)


def report(info: dict, runs: list[dict], idle_seconds: float, round_trips: int) -> str:
    def per_run(key, fmt):
        return ", ".join(fmt.format(r[key]) for r in runs)

    lines = [
        f"Machine: {info['nproc']} CPUs ({info['cpu']}), {info['memory']}, kernel {info['kernel']}, "
        f"WebKitGTK {info['webkitgtk']}; load average before: {' '.join(info['loadavg_before'])}, "
        f"after: {' '.join(info['loadavg_after'])}; extra environment: {info['extra_env']}",
        f"Date: {info['date']}; {len(runs)} cold runs"
        + (f" ({info['failed_runs']} more failed, see standard error)" if info["failed_runs"] else "")
        + "; medians, and each run's value.",
        "",
        "| measurement | median | goal | runs |",
        "| --- | ---: | --- | --- |",
    ]

    def row(name, key, unit, goal=None, fmt="{:.1f}"):
        value = median([r[key] for r in runs])
        verdict = "" if goal is None else (f"< {goal} {unit}: " + ("met" if value < goal else "**missed**"))
        lines.append(f"| {name} | {fmt.format(value)} {unit} | {verdict} | {per_run(key, fmt)} |")
        return value

    row("start → first bridge answer", "first_answer_ms", "ms", GOAL_FIRST_ANSWER_MS, "{:.0f}")
    row("same, second start on the same data directories", "warm_first_answer_ms", "ms", GOAL_FIRST_ANSWER_MS, "{:.0f}")
    row(f"round trip, {round_trips} sequential (mean)", "round_trip_mean_ms", "ms", GOAL_ROUND_TRIP_MS, "{:.3f}")
    row(f"round trip, {round_trips} sequential (median of {ROUND_TRIP_BATCH}-call batches)", "round_trip_median_ms", "ms", GOAL_ROUND_TRIP_MS, "{:.3f}")
    row(f"{round_trips} concurrent calls (Promise.all total)", "parallel_total_ms", "ms", None, "{:.0f}")
    row(f"idle CPU over {idle_seconds:.0f} s, 3 s poll with DOM update", "idle_cpu_percent", "% of one core", None, "{:.2f}")
    lines.append(f"\nperformance.now() step seen in the page: {median([r['timer_tick_ms'] for r in runs]):.3f} ms")

    for point, title in (("memory_ready", "right after the first answer"), ("memory_end", "at the end of the run")):
        labels = sorted({label for r in runs for label in r[point]})
        lines += ["", f"Memory {title} (MB, medians):", "", "| process | peak RSS (VmHWM) | PSS |", "| --- | ---: | ---: |"]
        for label in labels:
            hwm = median([r[point].get(label, {}).get("hwm_mb", 0) for r in runs])
            pss = median([r[point].get(label, {}).get("pss_mb", 0) for r in runs])
            lines.append(f"| {label} | {hwm:.0f} | {pss:.0f} |")
        sums = [sum(p["pss_mb"] for p in r[point].values()) for r in runs]
        total = median(sums)
        verdict = "met" if total < GOAL_PSS_MB else "**missed**"
        lines.append(f"| **sum** | | **{total:.0f}** (goal < {GOAL_PSS_MB}: {verdict}; runs {', '.join(f'{s:.0f}' for s in sums)}) |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--round-trips", type=int, default=1000)
    parser.add_argument("--json", type=Path, help="also write every run's raw numbers here")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the app, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1 (repeatable)")
    options = parser.parse_args()
    extra_env = dict(item.split("=", 1) for item in options.env)

    info = machine()
    info["extra_env"] = " ".join(options.env) or "none"
    runs, failures = [], []
    for index in range(options.runs):
        try:
            runs.append(one_run(options.idle_seconds, options.round_trips, extra_env))
        except RunFailed as failure:
            # Reported, not retried: a run that fails is a finding of its own.
            failures.append(str(failure))
            print(f"run {index + 1}/{options.runs} FAILED: {failure}", file=sys.stderr, flush=True)
            continue
        print(f"run {index + 1}/{options.runs}: {json.dumps({k: v for k, v in runs[-1].items() if 'memory' not in k})}",
              file=sys.stderr, flush=True)
    info["failed_runs"] = len(failures)
    if not runs:
        print("every run failed", file=sys.stderr)
        return 1
    info["loadavg_after"] = open("/proc/loadavg").read().split(" ", 3)[:3]
    if options.json:
        options.json.write_text(json.dumps({"machine": info, "runs": runs, "failures": failures}, indent=2))
    print(report(info, runs, options.idle_seconds, options.round_trips))
    return 0


if __name__ == "__main__":
    sys.exit(main())
