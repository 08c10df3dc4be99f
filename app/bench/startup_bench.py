#!/usr/bin/python3
"""Start-up benchmark: process start to window mapped, under Xvfb.

Runs the program, a bare Qt window of the same size and that window with one
line of text in turn, each
start timed from spawn to the X server's MapNotify of its top-level window,
and prints medians, p95 and the ratio.

    /usr/bin/python3 app/bench/startup_bench.py build/release/bin [runs]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display as xdisplay


def free_display():
    for n in range(120, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise SystemExit("no free X display number")


def wait_for_map(dpy, root, deadline):
    while time.monotonic() < deadline:
        while dpy.pending_events():
            ev = dpy.next_event()
            if ev.type == X.MapNotify and ev.event == root:
                return time.monotonic()
        time.sleep(0.0005)
    raise TimeoutError("window was not mapped within the deadline")


def time_start(dpy, root, argv, env):
    dpy.sync()
    while dpy.pending_events():
        dpy.next_event()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mapped = wait_for_map(dpy, root, start + 20)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return mapped - start


def main():
    bindir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/bin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    program, bare = os.path.join(bindir, "Ondrapel"), os.path.join(bindir, "bare_window")
    for path in (program, bare):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: build the release preset first")
    if not shutil.which("Xvfb"):
        raise SystemExit("Xvfb is not installed")

    n = free_display()
    runtime = tempfile.mkdtemp(prefix="ondrapel-bench-")
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            if time.monotonic() > deadline:
                raise SystemExit("Xvfb did not start")
            time.sleep(0.05)
        env = dict(os.environ, DISPLAY=f":{n}", XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb")
        # No audio server: the program must map its window regardless.
        env["PULSE_SERVER"] = os.path.join(runtime, "no-such-server")
        dpy = xdisplay.Display(f":{n}")
        root = dpy.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        commands = {
            "Ondrapel": [program],
            "bare Qt window": [bare],
            "bare, one label": [bare, "--text"],
        }
        results = {name: [] for name in commands}
        for argv in commands.values():
            time_start(dpy, root, argv, env)  # warm the page cache
        for _ in range(runs):
            for name, argv in commands.items():
                results[name].append(time_start(dpy, root, argv, env))
        medians = {}
        for name, times in results.items():
            times.sort()
            medians[name] = statistics.median(times)
            p95 = times[min(len(times) - 1, int(0.95 * len(times)))]
            print(f"{name:16s} median {medians[name] * 1000:7.1f} ms   p95 {p95 * 1000:7.1f} ms")
        print(f"Ondrapel / bare Qt window   {medians['Ondrapel'] / medians['bare Qt window']:.2f}x"
              "   target <= 1.30x")
        print(f"Ondrapel / bare, one label  {medians['Ondrapel'] / medians['bare, one label']:.2f}x")
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()
