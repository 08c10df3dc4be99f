#!/usr/bin/python3
"""Acts on the running program the way a screen reader does, through AT-SPI.

Run by the end-to-end driver with the system's Python (pyatspi comes from
Debian's python3-pyatspi). It reads one command a line on stdin and answers
each with one JSON line on stdout:

  tree               every control of the program's windows: role (its
                     AT-SPI constant, e.g. ROLE_PUSH_BUTTON), name,
                     description, states, the window each sits in, and
                     the text an edit field shows
  pick TEXT          chooses the key list's item TEXT by its own action
  press NAME         runs the "press" action of the button named NAME
  dialogs            the program's dialogs and alerts, with their states
  listen-start       starts recording the events a screen reader hears
  listen-stop SECS   waits that long for late events, then answers them
  quit
"""
import json
import sys
import time

import pyatspi

APP_NAME = "Ondrapel"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP_NAME:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def role(node):
    """The role by its AT-SPI constant, as pyatspi names it (ROLE_PUSH_BUTTON). The
    constant is the number on the bus; the words for it change between releases
    (at-spi2-core 2.56 says "button" where 2.46 said "push button", and its own
    enum now names 43 ATSPI_ROLE_BUTTON), the number does not."""
    number = int(node.getRole())
    try:
        return str(pyatspi.Role(number))
    except KeyError:  # a role newer than this pyatspi
        return f"ROLE_{number}"


def states(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def describe(node, window):
    described = {"role": role(node), "name": node.name or "",
                 "description": node.description or "", "states": states(node),
                 "window": window}
    # What an edit field shows (the key list's), as a screen reader reads it.
    if node.getRole() == pyatspi.ROLE_TEXT:
        described["text"] = node.queryText().getText(0, -1)
    return described


def tree():
    app = application()
    if app is None:
        return {"error": f"no application named {APP_NAME} on the accessibility bus"}
    controls = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        for node in walk(window):
            controls.append(describe(node, window.name or ""))
    return {"controls": controls}


def find(role, name):
    app = application()
    if app is None:
        return None
    for node in walk(app):
        if node.getRole() == role and (name is None or node.name == name):
            return node
    return None


def do_action(node, wanted):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for i, name in enumerate(names):
        if name.lower() == wanted.lower():
            return {"done": bool(action.doAction(i)), "actions": names}
    return {"error": f"no action {wanted}; has {names}"}


def pick(text):
    combo = find(pyatspi.ROLE_COMBO_BOX, None)
    if combo is None:
        return {"error": "no combo box"}
    for node in walk(combo):
        if node.getRole() in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL) and node.name == text:
            return do_action(node, "Toggle")
    return {"error": f"no item {text}"}


def press(name):
    button = find(pyatspi.ROLE_PUSH_BUTTON, name)
    if button is None:
        return {"error": f"no button {name}"}
    return do_action(button, "Press")


def dialogs():
    app = application()
    if app is None:
        return {"error": "no application"}
    found = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
            found.append(describe(window, window.name or ""))
    return {"dialogs": found}


EVENTS = ["object:text-changed", "object:text-selection-changed", "object:state-changed",
          "object:selection-changed", "object:property-change:accessible-value",
          "object:property-change:accessible-name", "object:active-descendant-changed",
          "object:text-caret-moved", "focus:"]


HEARD = []


def on_event(event):
    try:
        source = event.source
        who = f"{role(source)} '{source.name}'" if source else "?"
    except Exception:  # a source gone by the time it is read
        who = "?"
    HEARD.append(f"{event.type} {who} ({event.detail1},{event.detail2}) {event.any_data!r}")


def pump(seconds):
    from gi.repository import GLib
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while GLib.MainContext.default().iteration(False):
            pass
        time.sleep(0.01)


def listen_start():
    HEARD.clear()
    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    pump(0.2)
    return {"listening": True}


def listen_stop(seconds):
    """Events queue on the bus while the probe waits for its next command."""
    pump(seconds)
    pyatspi.Registry.deregisterEventListener(on_event, *EVENTS)
    return {"events": list(HEARD)}


def main():
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        try:
            if command == "tree":
                answer = tree()
            elif command == "pick":
                answer = pick(argument)
            elif command == "press":
                answer = press(argument)
            elif command == "dialogs":
                answer = dialogs()
            elif command == "listen-start":
                answer = listen_start()
            elif command == "listen-stop":
                answer = listen_stop(float(argument))
            elif command == "quit":
                return
            else:
                answer = {"error": f"unknown command {command}"}
        except Exception as error:  # reported to the driver, which fails the check
            answer = {"error": f"{type(error).__name__}: {error}"}
        print(json.dumps(answer, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
