#!/usr/bin/python3
"""Start-up, memory and idle CPU of the program users run, side by side with WebKitGTK's floor.

The floor (bench/floor/floor.cpp) is the smallest GTK 3 + WebKitGTK 4.1 program with the shell's
web view settings: one page from a private scheme, one script message answered. Both programs
are started the same way, without WebDriver or any automation: a private Xvfb, empty home and
data directories, a private session bus with an unlocked, empty gnome-keyring (so the app's
first call, the stored-session lookup, meets a real Secret Service and finds nothing: the
sign-in screen). Per run:

* exec → first bridge call received, exec → first answer handed back: written by
  bench/floor/marks.cpp, loaded with LD_PRELOAD into the program (not into its WebKit
  children), which wraps WebKit's script-message signal and its reply function; it also notes
  when main begins and each private-scheme request the program answers (the JSON's
  "timeline"). The app's first
  call is ``auth_restore``: its answer tells the page whether a session is stored, i.e. its
  first status. The floor's only message stands for it.
* exec → first paint: bench/floor/paint_watch.cpp, an X client of its own, takes damage reports
  of the root window and the first report after which the screen shows a painted page.
* summed and per-process PSS (``/proc/<pid>/smaps_rollup``) after --seconds, and the CPU time of
  the program and its children over the last --idle-seconds (the app's page polls every 3 s).

"exec" is the moment just before the benchmark forks the program (CLOCK_MONOTONIC, like every
mark). Cold runs start from new empty directories after the kernel's page cache was dropped
(when /proc/sys/vm/drop_caches is writable; the report says whether); warm runs follow at once
on the cold run's directories. Runs interleave: each round starts the floor and the app cold
and warm, the order of the two programs alternating from round to round.

Run (a build without automation, as users get it, with the benchmark's pieces):

  cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON
  cmake --build build/app --target vpn-kivo kivo-floor kivo-marks paint-watch
  /usr/bin/python3 bench/startup.py [--build build/app] [--runs 5] [--json raw.json]

The Markdown report goes to standard output, progress to standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import harness  # noqa: E402  (the /proc helpers)
from keyring_session import KeyringSession  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
DROP_CACHES = Path("/proc/sys/vm/drop_caches")
MOMENTS = ("loaded", "serve", "call", "paint", "answer")
MOMENT_NAMES = {
    "loaded": "exec → libraries loaded (main begins)",
    "serve": "exec → first page request answered",
    "call": "exec → first bridge call received",
    "paint": "exec → first paint of the page",
    "answer": "exec → first answer (the page's first status)",
}
WEBKIT_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess")


def pss_mb(pid: int) -> float:
    rollup = (harness._read(f"/proc/{pid}/smaps_rollup") or b"").decode()
    return next((int(line.split()[1]) for line in rollup.splitlines() if line.startswith("Pss:")), 0) / 1024


def role(pid: int, program_pid: int) -> str:
    """The program itself is the UI process; its children are named by their executables."""
    if pid == program_pid:
        return "UI process"
    raw = harness._read(f"/proc/{pid}/cmdline") or b""
    return os.path.basename(raw.split(b"\0")[0].decode()) or str(pid)


def cpu_seconds(pids: list[int]) -> dict[int, float]:
    used = {}
    for pid in pids:
        fields = harness.proc_stat(pid)
        if fields is not None:
            used[pid] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    return used


@contextlib.contextmanager
def xvfb(log: Path):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        # -noreset: between runs the last client leaves; a server that reset then would drop a
        # client whose connection it had accepted but not yet set up (the next run's observer).
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=open(log, "wb"),
    )
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    try:
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()


def drop_page_cache() -> bool:
    try:
        os.sync()
        DROP_CACHES.write_text("3\n")
        return True
    except OSError:
        return False


def wait_until_gone(pids: list[int], seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while any(harness.is_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)


def one_run(program: Path, build: Path, display: str, bus: dict[str, str], home: Path,
            seconds: int, idle_seconds: int) -> dict:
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
        "NO_AT_BRIDGE": "1",
        "WEBKIT_A11Y_BUS_ADDRESS": "",
        **bus,
    }
    (home / "runtime").mkdir(mode=0o700, exist_ok=True)
    watch = subprocess.Popen([str(build / "bench/floor/paint-watch")], env={"DISPLAY": display},
                             stdout=subprocess.PIPE, text=True)
    if watch.stdout.readline().strip() != "ready":
        raise RuntimeError(f"paint-watch did not start on {display}")
    marks_read, marks_write = os.pipe()
    env["LD_PRELOAD"] = str(build / "bench/floor/libkivo-marks.so")
    env["KIVO_MARKS_FD"] = str(marks_write)
    started = time.monotonic_ns()
    proc = subprocess.Popen([str(program)], env=env, pass_fds=(marks_write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(marks_write)
    children: list[int] = []
    try:
        cpu_mark = None
        for second in range(1, seconds + 1):
            time.sleep(max(0.0, started / 1e9 + second - time.monotonic()))
            if proc.poll() is not None:
                raise RuntimeError(f"{program.name} exited with {proc.returncode}")
            if second == seconds - idle_seconds:
                cpu_mark = (cpu_seconds([proc.pid, *harness.descendants_of(proc.pid)]), time.monotonic())
        children = harness.descendants_of(proc.pid)
        pids = [proc.pid, *children]
        memory: dict[str, float] = {}
        for pid in pids:
            memory[role(pid, proc.pid)] = memory.get(role(pid, proc.pid), 0) + pss_mb(pid)
        elapsed = time.monotonic() - cpu_mark[1]
        idle_by_role: dict[str, float] = {}
        for pid, used in cpu_seconds(pids).items():
            name = role(pid, proc.pid)
            idle_by_role[name] = idle_by_role.get(name, 0) + 100 * (used - cpu_mark[0].get(pid, 0.0)) / elapsed
        idle_cpu = sum(idle_by_role.values())
    finally:
        proc.terminate()
        proc.wait()
        wait_until_gone(children, 10)
        watch.kill()
        painted = watch.communicate()[0]
    os.set_blocking(marks_read, False)
    with os.fdopen(marks_read, "rb") as reader:
        lines = (reader.read() or b"").decode() + painted
    timeline = []
    for line in lines.splitlines():
        name, _, value = line.partition(" ")
        timeline.append((name, (int(value) - started) / 1e6))
    moments: dict[str, float | None] = dict.fromkeys(MOMENTS)
    for name, ms in timeline:
        kind = name.split(":", 1)[0]
        if kind in moments and moments[kind] is None:
            moments[kind] = ms
    return {"ms": moments, "timeline": timeline, "pss_mb": memory, "idle_cpu_percent": idle_cpu,
            "idle_cpu_percent_by_process": idle_by_role}


def spread(values: list[float | None], digits: int = 0) -> str:
    known = [v for v in values if v is not None]
    if not known:
        return "—"
    missing = f", {len(values) - len(known)} missing" if len(known) < len(values) else ""
    return (f"{statistics.median(known):.{digits}f} ({min(known):.{digits}f}–{max(known):.{digits}f}"
            f"{missing})")


def median(values: list[float | None]) -> float | None:
    known = [v for v in values if v is not None]
    return statistics.median(known) if known else None


def report(results: dict, args: argparse.Namespace, load: tuple[float, float], dropped: bool) -> str:
    runs = results["runs"]

    def of(program: str, mode: str) -> list[dict]:
        return [run for run in runs if run["program"] == program and run["mode"] == mode]

    columns = [(p, m) for m in ("cold", "warm") for p in ("floor", "app")]
    lines = [
        f"`date -u`: {time.strftime('%a %b %d %H:%M:%S UTC %Y', time.gmtime())}; {args.runs} rounds; "
        f"load average {load[0]:.2f} before, {load[1]:.2f} after; page cache "
        f"{'dropped before each cold run' if dropped else 'not dropped'}.",
        "",
        "Milliseconds after exec, median (min–max):",
        "",
        "| moment | " + " | ".join(f"{p} {m}" for p, m in columns) + " |",
        "| --- |" + " ---: |" * len(columns),
    ]
    for moment in MOMENTS:
        cells = [spread([run["ms"][moment] for run in of(p, m)]) for p, m in columns]
        lines.append(f"| {MOMENT_NAMES[moment]} | " + " | ".join(cells) + " |")
    lines += ["", f"PSS after {args.seconds} s (MB), median over all runs (min–max):", "",
              "| process | floor | app | app − floor |", "| --- | ---: | ---: | ---: |"]
    for process in ("UI process", *WEBKIT_PROCESSES, "sum"):
        def values(program: str) -> list[float]:
            return [sum(run["pss_mb"].values()) if process == "sum" else run["pss_mb"].get(process, 0.0)
                    for run in runs if run["program"] == program]
        floor, app = values("floor"), values("app")
        lines.append(f"| {process} | {spread(floor, 1)} | {spread(app, 1)} | "
                     f"{statistics.median(app) - statistics.median(floor):+.1f} |")
    cpu = {p: [run["idle_cpu_percent"] for run in runs if run["program"] == p] for p in ("floor", "app")}
    lines += ["", f"Idle CPU over the last {args.idle_seconds} s, % of one core: floor "
              f"{spread(cpu['floor'], 2)}, app {spread(cpu['app'], 2)}."]
    for program in ("floor", "app"):
        shares = [run["idle_cpu_percent_by_process"] for run in runs if run["program"] == program]
        names = sorted({name for share in shares for name in share})
        lines.append(f"By process, {program}: " + ", ".join(
            f"{name} {spread([share.get(name, 0.0) for share in shares], 2)}" for name in names) + ".")
    lines.append("")

    summed = {p: statistics.median(sum(run["pss_mb"].values()) for run in runs if run["program"] == p)
              for p in ("floor", "app")}
    ratio = summed["app"] / summed["floor"]
    answer = {p: median([run["ms"]["answer"] for run in of(p, "cold")]) for p in ("floor", "app")}
    lines.append(f"- Summed PSS: app {summed['app']:.1f} MB = {ratio:.2f} × the floor's "
                 f"{summed['floor']:.1f} MB (goal ≤ 1.10: {'met' if ratio <= 1.10 else 'missed'}).")
    if answer["app"] is not None and answer["floor"] is not None:
        gap = answer["app"] - answer["floor"]
        met = gap <= 60 and answer["app"] < 400
        lines.append(f"- Exec → first answer, cold: app {answer['app']:.0f} ms, floor {answer['floor']:.0f} ms, "
                     f"{gap:+.0f} ms (goal ≤ floor + 60 ms and < 400 ms: {'met' if met else 'missed'}).")
    idle = statistics.median(cpu["app"])
    lines.append(f"- Idle CPU of the app: {idle:.2f} % of one core (goal ≤ 0.3 %: "
                 f"{'met' if idle <= 0.3 else 'missed'}).")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build/app",
                        help="build directory with vpn-kivo and the bench/floor targets")
    parser.add_argument("--app", type=Path, help="the app to measure (default: BUILD/src/vpn-kivo)")
    parser.add_argument("--runs", type=int, default=5, help="rounds; each starts both programs cold and warm")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--idle-seconds", type=int, default=15)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--keep-page-cache", action="store_true",
                        help="cold runs without dropping the page cache (a quick check of the tools)")
    args = parser.parse_args()
    if not 0 < args.idle_seconds < args.seconds:
        parser.error("--idle-seconds must be below --seconds")
    build = args.build.resolve()
    programs = {"floor": build / "bench/floor/kivo-floor", "app": (args.app or build / "src/vpn-kivo").resolve()}
    load_before = os.getloadavg()[0]
    runs = []
    dropped = True
    with tempfile.TemporaryDirectory(prefix="kivo-startup-") as scratch, xvfb(Path(scratch) / "xvfb.log") as display, \
            KeyringSession(Path(scratch) / "keyring") as keyring:
        for number in range(1, args.runs + 1):
            order = ("floor", "app") if number % 2 else ("app", "floor")
            for name in order:
                home = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=scratch))
                for mode in ("cold", "warm"):
                    if mode == "cold":
                        dropped = not args.keep_page_cache and drop_page_cache() and dropped
                    print(f"round {number}/{args.runs}: {name} {mode}", file=sys.stderr)
                    try:
                        run = one_run(programs[name], build, display, keyring.environment, home,
                                      args.seconds, args.idle_seconds)
                    except RuntimeError:
                        sys.stderr.write((Path(scratch) / "xvfb.log").read_text(errors="replace"))
                        raise
                    runs.append({"round": number, "program": name, "mode": mode,
                                 "load": os.getloadavg()[0], **run})
    results = {"programs": {k: str(v) for k, v in programs.items()}, "runs": runs}
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    print(report(results, args, (load_before, os.getloadavg()[0]), dropped))
    missing = sorted({f"{run['program']}: {moment}" for run in runs
                      for moment, value in run["ms"].items() if value is None})
    if missing:
        print("moments not seen: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
