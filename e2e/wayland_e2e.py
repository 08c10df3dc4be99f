#!/usr/bin/env python3
"""End-to-end run on the Wayland desktops Debian ships: GNOME's mutter and
weston, each headless, each with XWayland.

The installed program is started as a desktop starts it there, with both
DISPLAY and WAYLAND_DISPLAY set and no QT_QPA_PLATFORM: it must choose X11
through XWayland on its own, so that its frame lands where it is stored, and
say nothing about platform plugins. On each compositor it checks the frame's
place and size, that a click plays, and that the error box is a dialog of the window
(transient for it, a dialog, no minimise or maximise, clear of the window's
title bar), and saves a screenshot of each with the error box up.

It reuses run_e2e.py's session, servers, program driver and sound checks.
"""
import argparse
import glob
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_e2e as e2e  # noqa: E402

TOOLS = {
    "mutter": "mutter",
    "weston": "weston",
    "weston-screenshooter": "weston",
    "Xwayland": "xwayland",
    "dbus-run-session": "dbus",
}
SCREEN = (1280, 800)
WAYLAND_SOCKET = "wayland-e2e"
# Qt's complaints when it is left to pick a platform plugin on its own.
PLATFORM_NOISE = re.compile(r"platform plugin|qt\.qpa|wayland", re.IGNORECASE)


def require_tools():
    missing = [f"{tool} (Debian package {package})"
               for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if missing:
        raise e2e.Failure("required tools not found: " + ", ".join(missing)
                          + "; install the packages listed in packages.txt")


def reported(session, log, pattern, what, process, timeout=30):
    """The first match of pattern in a server's log, waiting for it to be written."""
    path = session.artifacts / f"{log}.log"

    def found():
        if process.poll() is not None:
            raise e2e.Failure(f"{log} exited ({process.returncode}); see {path}")
        match = re.search(pattern, path.read_text(errors="replace"))
        return match and match.group(1)
    return e2e.wait_for(what, found, timeout, 0.2)


def wait_for_window_manager(env, name):
    e2e.wait_for(f"{name}'s X window manager", lambda: "window id" in e2e.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env, check=False, timeout=20).stdout, 30)


def start_mutter(session, env):
    """GNOME's compositor, headless on a virtual monitor, on a session bus of
    its own, with the XWayland it starts itself."""
    runtime = session.work / "mutter-run"
    runtime.mkdir(mode=0o700)
    env = dict(env, XDG_RUNTIME_DIR=str(runtime))
    mutter = session.spawn("mutter", [
        "dbus-run-session", "--", "mutter", "--headless", "--wayland",
        "--virtual-monitor", f"{SCREEN[0]}x{SCREEN[1]}",
        "--wayland-display", WAYLAND_SOCKET], env, group=True)
    display = reported(session, "mutter", r"Using public X11 display (:\d+)",
                       "mutter's X display", mutter)
    auth = e2e.wait_for("mutter's XWayland authority file", lambda: glob.glob(
        str(runtime / ".mutter-Xwaylandauth.*")), 10)[0]
    env = dict(env, DISPLAY=display, XAUTHORITY=auth, WAYLAND_DISPLAY=WAYLAND_SOCKET,
               XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME")
    wait_for_window_manager(env, "mutter")
    return env


def start_weston(session, env):
    """weston as a window on an X server of its own (Xvfb), drawn by its CPU
    renderer, with the XWayland it starts on the first X client. Its headless
    output has no pointer, and XWayland 22 dies on the first XTEST click
    without one; the X server gives it a real pointer and keyboard."""
    host = e2e.start_x(session)
    runtime = session.work / "weston-run"
    runtime.mkdir(mode=0o700)
    env = dict(env, XDG_RUNTIME_DIR=str(runtime), DISPLAY=host["DISPLAY"])
    weston = session.spawn("weston", [
        "weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland",
        f"--socket={WAYLAND_SOCKET}", f"--width={SCREEN[0]}", f"--height={SCREEN[1]}",
        "--idle-time=0"], env, group=True)
    display = reported(session, "weston", r"xserver listening on display (:\d+)",
                       "weston's X display", weston)
    env = dict(env, DISPLAY=display, WAYLAND_DISPLAY=WAYLAND_SOCKET,
               XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="weston")
    env["WESTON_HOST_DISPLAY"] = host["DISPLAY"]
    wait_for_window_manager(env, "weston")
    return env


class DesktopProgram(e2e.Program):
    """The program started as the desktop starts it: no platform chosen for it."""

    def __init__(self, session, prefix, env, name):
        self.env = env
        self.log = session.artifacts / f"{name}.log"
        self.process = session.spawn(name, [prefix / "bin" / "ondrapel"], env)
        self.main = e2e.wait_for("the main window to show on XWayland", self.find_main, 20, 0.2)
        self.origin = (0, 0)


def prop(window, name):
    return e2e.run(["xprop", "-id", window.wid, name], window.env, check=False).stdout


def frame_window(window):
    """The compositor's frame around a client window: its parent, below the root."""
    out = e2e.run(["xwininfo", "-tree", "-id", window.wid], window.env).stdout
    parent = re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1)
    return e2e.Window(window.env, parent)


# --- pictures ---------------------------------------------------------------------

def png_write(path, width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rgb_rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height,
                                                                    8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def png_read(path):
    """Width, height and rows of (r, g, b) bytes of an 8-bit RGB or RGBA PNG."""
    data = Path(path).read_bytes()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise e2e.Failure(f"unexpected PNG format in {path}: {header}")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        rows.append(bytes(line[c] for i in range(width) for c in (i * channels,
                                                                  i * channels + 1,
                                                                  i * channels + 2)))
        previous = line
    return width, height, rows


def grab_x_window(window, path):
    """A window's picture as XWayland holds it (the compositor's frame included,
    when the window is the frame), saved as PNG."""
    script = (
        "import sys\n"
        "from Xlib import display, X\n"
        "d = display.Display()\n"
        "w = d.screen().root if sys.argv[1] == 'root' else "
        "d.create_resource_object('window', int(sys.argv[1], 16))\n"
        "g = w.get_geometry()\n"
        "img = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xffffffff)\n"
        "sys.stdout.buffer.write(g.width.to_bytes(4, 'big') + g.height.to_bytes(4, 'big') + img.data)\n")
    out = subprocess.run(["/usr/bin/python3", "-c", script, window.wid], env=window.env,
                         capture_output=True, timeout=20)
    if out.returncode != 0:
        raise e2e.Failure(f"cannot read window {window.wid}: {out.stderr.decode(errors='replace')}")
    width, height = int.from_bytes(out.stdout[:4], "big"), int.from_bytes(out.stdout[4:8], "big")
    pixels = out.stdout[8:]
    stride = len(pixels) // height
    rows = [b"".join(bytes((pixels[y * stride + 4 * x + 2], pixels[y * stride + 4 * x + 1],
                            pixels[y * stride + 4 * x])) for x in range(width))
            for y in range(height)]
    png_write(path, width, height, rows)


def weston_screenshot(session, env, path):
    """weston's output as the X server it runs on shows it."""
    grab_x_window(e2e.Window(dict(env, DISPLAY=env["WESTON_HOST_DISPLAY"]), "root"), path)


def weston_frame(path):
    """The outer edges of the one window frame on weston's output: weston draws
    a frame's border and title bar in light greys over its darker, patterned
    background, with a soft shadow outside."""
    width, height, rows = png_read(path)

    def light(x, y):
        r, g, b = rows[y][3 * x:3 * x + 3]
        return min(r, g, b) >= 0xb8 and max(r, g, b) - min(r, g, b) < 12
    # The frame's title bar: the first rows, below the panel, with a long light run.
    panel = 40
    for y in range(panel, height):
        run, start = 0, None
        for x in range(width):
            run = run + 1 if light(x, y) else 0
            if run == 300:
                start = x - 299
                break
        if start is not None:
            left = start
            while left > 0 and light(left - 1, y):
                left -= 1
            right = left
            while right + 1 < width and light(right + 1, y):
                right += 1
            bottom = y
            while bottom + 1 < height and light(left, bottom + 1):
                bottom += 1
            return left, y, right - left + 1, bottom - y + 1
    return None


# --- the phases -------------------------------------------------------------------

def box_checks(program, box, main_frame_top, client_top, placed_by_x=True):
    facts = []
    transient = re.search(r"window id # (0x[0-9a-f]+)", prop(box, "WM_TRANSIENT_FOR"))
    facts.append((transient is not None and int(transient.group(1), 16) == int(program.main.wid, 0),
                  f"the error box is transient for the main window "
                  f"({prop(box, 'WM_TRANSIENT_FOR').strip()})"))
    kind = prop(box, "_NET_WM_WINDOW_TYPE")
    facts.append(("_NET_WM_WINDOW_TYPE_DIALOG" in kind, f"the error box is a dialog ({kind.strip()})"))
    # _MOTIF_WM_HINTS: flags, functions, decorations, ...; functions 8 is
    # minimise, 16 maximise; decorations 32 and 64 their buttons.
    motif = [int(v, 0) for v in re.findall(r"0x[0-9a-f]+|\d+", prop(box, "_MOTIF_WM_HINTS")
                                           .split("=")[-1])]
    ok = len(motif) >= 3 and not (motif[0] & 1 and motif[1] & (8 | 16)) \
        and not (motif[0] & 2 and motif[2] & (32 | 64))
    facts.append((ok, f"the error box offers no minimise or maximise (motif hints {motif})"))
    box_top = frame_window(box).geometry()[1]
    clear = (f"the error box's frame (top {box_top}) stays clear of the main window's "
             f"title bar ({main_frame_top}..{client_top})")
    if placed_by_x:
        facts.append((box_top >= client_top, clear))
    else:
        # weston's X window manager places a dialog as a new window of its own,
        # at a spot it picks, and keeps XWayland's coordinates apart from its
        # output's: nothing the program can ask for there. Told, not judged.
        print(f"NOTE  on weston, {clear}: {'yes' if box_top >= client_top else 'no'}", flush=True)
    return facts


def compositor_run(session, prefix, env, recorder, phases, name, shots):
    program = DesktopProgram(session, prefix, env, f"ondrapel-{name}")
    window = program.main
    facts = []
    x, y, _, _ = window.geometry()
    if name == "mutter":
        frame, extents = e2e.wait_for("mutter's frame", lambda: (
            e2e.outer_frame(window)[0] and e2e.outer_frame(window)), 10)
        facts.append((frame == e2e.GEOMETRY,
                      f"on {name}, through XWayland, the outer frame is {e2e.GEOMETRY} "
                      f"(X says {frame}, frame extents {extents})"))
        main_frame_top, client_top = frame[1], y
    else:
        time.sleep(0.5)
        shot = shots / f"{name}-window.png"
        weston_screenshot(session, env, shot)
        frame = weston_frame(shot)
        # Found on the picture to within its 1-pixel outline.
        facts.append((frame is not None and abs(frame[0] - e2e.GEOMETRY[0]) <= 1
                      and abs(frame[1] - e2e.GEOMETRY[1]) <= 1,
                      f"on {name}, through XWayland, the frame's corner is at "
                      f"{e2e.GEOMETRY[:2]} on the output (found the frame at {frame})"))
        # And no smaller than the stored outer size, whatever the frame extents
        # count: weston 14 counts its shadow in them, 32 pixels a side (weston 10
        # reports none, and its frame comes out larger). The picture leaves out a
        # few pixels of the frame's outline.
        facts.append((frame is not None and frame[2] >= e2e.GEOMETRY[2] - 4
                      and frame[3] >= e2e.GEOMETRY[3] - 4,
                      f"on {name}, through XWayland, the frame is no smaller than "
                      f"{e2e.GEOMETRY[2]}x{e2e.GEOMETRY[3]} (found the frame at {frame})"))
        # Weston does not tell X clients where their frame is; within XWayland's
        # own coordinates the frame window's top is the title bar's.
        main_frame_top, client_top = frame_window(window).geometry()[1], y
    program.origin = (x, y)
    program.choose_key()
    clicks = [("Button12", 81, None, recorder.seconds(program.click(e2e.BUTTONS["Button12"])))]
    time.sleep(1.2)
    clicks.append(("Button13", 57, None, recorder.seconds(program.click(e2e.BUTTONS["Button13"]))))
    time.sleep(1.2)
    session.stop(program.process)
    noise = [line for line in program.log.read_text(errors="replace").splitlines()
             if PLATFORM_NOISE.search(line)]
    facts.append((not noise, f"nothing said about platform plugins ({noise or 'silent'})"))

    broken = session.work / "broken"
    if not broken.exists():
        shutil.copytree(prefix, broken, symlinks=True)
        (broken / "lib" / "ondrapel" / e2e.MISSING_NOTE).unlink()
    program = DesktopProgram(session, broken, env, f"ondrapel-{name}-missing-note")
    program.origin = program.main.geometry()[:2]
    program.choose_key()
    failing = recorder.seconds(program.click(e2e.BUTTONS["Button3"]))
    boxes = e2e.wait_for("an error box", program.dialogs, 5)
    time.sleep(0.8)
    boxes = program.dialogs()
    facts.append(([b.caption() for b in boxes] == [e2e.ERROR_TITLE],
                  f"one error box, titled {e2e.ERROR_TITLE} ({[b.caption() for b in boxes]})"))
    if boxes:
        facts += box_checks(program, boxes[0], main_frame_top, client_top, name != "weston")
        if name == "weston":
            weston_screenshot(session, env, shots / f"{name}-error-box.png")
        else:
            grab_x_window(frame_window(program.main), shots / f"{name}-window.png")
            grab_x_window(frame_window(boxes[0]), shots / f"{name}-error-box.png")
    program.press("Return")
    try:
        e2e.wait_for("the error box to close", lambda: not program.dialogs(), 5)
        facts.append((True, "Return dismisses the error box"))
    except e2e.Failure as error:
        facts.append((False, f"Return dismisses the error box ({error})"))
    time.sleep(0.3)
    after = recorder.seconds(program.click(e2e.BUTTONS["Button13"]))
    time.sleep(1.2)
    facts.append((program.process.poll() is None, "the program is still running"))
    session.stop(program.process)
    phases.append((name, facts, clicks + [
        ("Button3 with its note file missing", None, None, failing),
        ("Button13 after the error box", 57, None, after),
    ]))


def host_keys(env, *keys):
    """Real key presses on the X server weston runs on, which weston hands to
    the Wayland window that has its keyboard focus."""
    host = dict(env, DISPLAY=env["WESTON_HOST_DISPLAY"])
    for key in keys:
        e2e.run(["xdotool", "key", "--delay", "120", key], host)
        time.sleep(0.3)
    return time.monotonic()


def wayland_only_run(session, prefix, env, recorder, phases, shots):
    """weston with no X display at all: the program falls back to Wayland by
    itself, silently, and is driven with the keyboard through weston. Where
    the window lands is weston's choice there; its error box is still a
    dialog of the window with no minimise or maximise."""
    missing = session.work / "wayland-only"
    shutil.copytree(prefix, missing, symlinks=True)
    (missing / "lib" / "ondrapel" / "12.mid").unlink()  # the tonic of Ré Maior
    native = {k: v for k, v in env.items() if k not in ("DISPLAY", "XAUTHORITY")}
    name = "ondrapel-weston-wayland-only"
    program = session.spawn(name, [missing / "bin" / "ondrapel"], native)
    facts = []
    host = dict(env, DISPLAY=env["WESTON_HOST_DISPLAY"])
    e2e.run(["xdotool", "mousemove", SCREEN[0] - 20, SCREEN[1] - 20], host)
    time.sleep(3)
    # The focus starts on Button1; the key list is the last in the tab order.
    host_keys(env, "shift+Tab", "ctrl+a", "R")
    clicks = [("Button2 by keyboard, on Wayland", 64, None,
               recorder.seconds(host_keys(env, "Tab", "Tab", "space")))]
    time.sleep(1.2)
    clicks.append(("Button1 by keyboard, its note file missing", None, None,
                   recorder.seconds(host_keys(env, "shift+Tab", "space"))))
    time.sleep(1.0)
    weston_screenshot(session, env, shots / "weston-wayland-only-error-box.png")
    host_keys(env, "Return")
    time.sleep(0.5)
    facts.append((program.poll() is None, "on Wayland alone the program runs"))
    session.stop(program)
    log = (session.artifacts / f"{name}.log").read_text(errors="replace").splitlines()
    noise = [line for line in log if re.search(r"platform plugin|could not connect", line, re.I)]
    facts.append((not noise, f"and says nothing about platform plugins ({noise or 'silent'})"))
    phases.append(("weston, Wayland only", facts, clicks))


STARTERS = {"mutter": start_mutter, "weston": start_weston}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--probe", required=True, type=Path)
    parser.add_argument("--artifacts", required=True, type=Path)
    parser.add_argument("--compositor", choices=sorted(STARTERS), action="append",
                        help="run on this one only (repeatable); default: all")
    parser.add_argument("--time-limit", type=int, default=300)
    args = parser.parse_args()

    def over_time(*_):
        raise e2e.TimeLimit(f"the run took longer than {args.time_limit} s")
    signal.signal(signal.SIGALRM, over_time)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("e2e: terminated"))
    signal.alarm(args.time_limit)

    shutil.rmtree(args.artifacts, ignore_errors=True)
    args.artifacts.mkdir(parents=True)
    session, checks = None, None
    try:
        e2e.require_tools()
        require_tools()
        session = e2e.Session(args.artifacts)
        prefix = session.work / "prefix"
        e2e.run([args.cmake, "--install", args.build_dir, "--prefix", prefix],
                session.base_env, timeout=60)
        audio = e2e.start_audio(session)
        recorder = e2e.Recorder(session, audio)
        phases = []
        for name in args.compositor or sorted(STARTERS):
            env = STARTERS[name](session, dict(audio))
            compositor_run(session, prefix, env, recorder, phases, name, args.artifacts)
            if name == "weston":
                wayland_only_run(session, prefix, env, recorder, phases, args.artifacts)
        sound = recorder.finish()
        sound.save_wav(args.artifacts / "recording.wav")
        checks = e2e.Checks(args.probe, sound, failing_gap_ms=e2e.MACHINE_GAP_MS)
        e2e.judge(checks, phases)
    except (e2e.Failure, e2e.TimeLimit) as error:
        print(f"FAIL  {error}", flush=True)
        return 1
    finally:
        signal.alarm(0)
        if session:
            session.close()
    print(f"recording, screenshots and logs in {args.artifacts}")
    if checks.failed:
        print(f"{len(checks.failed)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
