#!/usr/bin/python3
"""Acts on the running program the way a screen reader does, through AT-SPI.

Run by the end-to-end driver with the system's Python (pyatspi comes from
Debian's python3-pyatspi). It reads one command a line on stdin and answers
each with one JSON line on stdout:

  tree               every control of the program's windows: role, name,
                     description, states, and the window each sits in
  pick TEXT          chooses the key list's item TEXT by its own action
  press NAME         runs the "press" action of the button named NAME
  dialogs            the program's dialogs and alerts, with their states
  listen SECONDS     the events a screen reader hears for that long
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


def states(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def describe(node, window):
    return {"role": node.getRoleName(), "name": node.name or "",
            "description": node.description or "", "states": states(node),
            "window": window}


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


def listen(seconds):
    heard = []

    def on_event(event):
        try:
            source = event.source
            who = f"{source.getRoleName()} '{source.name}'" if source else "?"
        except Exception:  # a source gone by the time it is read
            who = "?"
        heard.append(f"{event.type} {who} detail=({event.detail1},{event.detail2}) "
                     f"any={event.any_data!r}")

    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pyatspi.Registry.pumpQueuedEvents()
        from gi.repository import GLib
        GLib.MainContext.default().iteration(False)
        time.sleep(0.01)
    pyatspi.Registry.deregisterEventListener(on_event, *EVENTS)
    return {"events": heard}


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
            elif command == "listen":
                answer = listen(float(argument))
            elif command == "quit":
                return
            else:
                answer = {"error": f"unknown command {command}"}
        except Exception as error:  # reported to the driver, which fails the check
            answer = {"error": f"{type(error).__name__}: {error}"}
        print(json.dumps(answer, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
