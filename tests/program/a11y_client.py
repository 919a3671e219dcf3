#!/usr/bin/python3
"""A screen reader's view of MOLTA's window through the accessibility bus.

Started by a11y_test.cpp on the test's own X server, session bus and
accessibility bus, with the pid of a molta-demo whose window is up and
active. It reads the window as a screen reader does (pyatspi), drives it by
keyboard alone (xdotool on the test's own display) through one whole upgrade
against the emulated KOLMEX (whose first attempt has a corrupt letter), and
asks the status line for its text every 50 ms throughout, timing each answer.

Prints what it saw, one line each, then "PASS" or "FAIL: why". Exit status:
0 pass, 1 fail, 77 when this machine cannot give what it needs (the reason
printed).
"""
import subprocess
import sys
import time

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import GLib
    import pyatspi
except Exception as e:  # noqa: BLE001 - any import failure means: skip
    print("SKIP: pyatspi cannot be imported: %s" % e)
    sys.exit(77)

TITLE = "MOLTA - v. 1.3bp"
ANSWER_BOUND = 0.5  # seconds: every question answered within it
END_PAUSE = 2.0  # the engine's pause after the stream, before "Upgrade OK"

failures = []


def fail(why):
    failures.append(why)
    print("FAIL: " + why, flush=True)


def say(what):
    print("%8.3f  %s" % (time.monotonic() - T0, what), flush=True)


T0 = time.monotonic()


def wait_for(what, bound, look):
    """Looks again every 100 ms, the main loop taking events meanwhile,
    until look() gives something, up to `bound` seconds; returns it or
    None."""
    end = time.monotonic() + bound
    found = {}

    def again():
        try:
            found["it"] = look()
        except Exception:  # noqa: BLE001 - an object not there yet
            found["it"] = None
        if found["it"] or time.monotonic() >= end:
            loop.quit()
            return False
        return True

    loop = GLib.MainLoop()
    if again():
        GLib.timeout_add(100, again)
        loop.run()
    if not found["it"]:
        fail("no %s within %d s" % (what, bound))
    return found["it"]


def descendants(acc):
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find(acc, role, name=None):
    for d in descendants(acc):
        if d.getRole() == role and (name is None or d.name == name):
            return d
    return None


CONTROLS = (pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_PUSH_BUTTON)
controls = []  # the window's controls, found once


def focused(frame):
    if not controls:
        controls.extend(d for d in descendants(frame) if d.getRole() in CONTROLS)
    for d in controls:
        if d.getState().contains(pyatspi.STATE_FOCUSED):
            return d
    return None


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(names), check=True, timeout=10)


def main():
    pid = int(sys.argv[1])

    def the_app():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == pid:
                return app
        return None

    app = wait_for("MOLTA on the accessibility bus", 30, the_app)
    if not app:
        return
    frame = wait_for("the window's frame", 10, lambda: find(app, pyatspi.ROLE_FRAME, TITLE))
    if not frame:
        top = [(c.getRoleName(), c.name) for c in app]
        fail("no frame titled %r among the application's children %r" % (TITLE, top))
        return
    say("frame %r" % frame.name)
    status = find(frame, pyatspi.ROLE_STATUS_BAR)
    if not status:
        fail("no status bar in the frame")
        return
    if status.name != "Ready":
        fail("the status bar's name is %r, not the line's text" % status.name)
    if status.queryText().getText(0, -1) != "Ready":
        fail("the status bar's text is %r" % status.queryText().getText(0, -1))
    progress = find(frame, pyatspi.ROLE_PROGRESS_BAR)
    if progress is None or progress.queryValue().maximumValue != 3457:
        fail("no progress bar up to 3457")

    # What the window says without being asked.
    seen = {"lines": [], "notices": [], "focus": []}

    def on_event(event):
        now = time.monotonic()
        try:
            if event.type.startswith("object:text-changed:insert") and event.source == status:
                seen["lines"].append((now, event.any_data))
                say("status line: %r" % event.any_data)
            elif event.type.startswith("object:state-changed:showing") and event.detail1:
                if event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
                    seen["notices"].append((now, event.source.name))
                    say("announced: %r" % event.source.name)
            elif event.type.startswith("object:state-changed:focused") and event.detail1:
                seen["focus"].append((now, event.source.name))
                say("focus: %r" % event.source.name)
        except Exception as e:  # noqa: BLE001 - a source gone meanwhile
            say("event %s unreadable: %s" % (event.type, e))

    for kind in ("object:text-changed:insert", "object:state-changed:showing",
                 "object:state-changed:focused"):
        pyatspi.Registry.registerEventListener(on_event, kind)
    # A question after the registration: the window has taken in who listens.
    frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    def focused_name():
        f = focused(frame)
        return f.name if f is not None else None

    def check_focus(step, want):
        got = wait_for("focus on %r (%s)" % (want, step), 10,
                       lambda: focused_name() == want and want)
        if got:
            say("%s: focus on %r" % (step, want))

    # Keyboard alone: Tab and back, Escape harmless, Enter on the port.
    check_focus("at start", "COM1")
    keys("Tab")
    check_focus("after Tab", "Start!")
    keys("shift+Tab")
    check_focus("after Shift+Tab", "COM1")
    keys("Escape")
    if status.queryText().getText(0, -1) != "Ready" or focused_name() != "COM1":
        fail("Escape changed something")
    keys("Return")

    # The status line asked every 50 ms until "Upgrade OK" and a second
    # more, each answer timed.
    asked = []  # (when asked, seconds to the answer, text)
    loop = GLib.MainLoop()
    state = {"ok_at": None, "steps": set()}

    def ask():
        t = time.monotonic()
        text = status.queryText().getText(0, -1)
        asked.append((t, time.monotonic() - t, text))
        if text != state.get("last"):
            # Which control has the focus at this step: read between two
            # reads of the same text, so both belong to one step.
            f = focused(frame)
            if status.queryText().getText(0, -1) == text:
                state["last"] = text
                state["steps"].add((text, f.name if f is not None else None))
        if text == "Upgrade OK" and state["ok_at"] is None:
            state["ok_at"] = t
        if state["ok_at"] is not None and t - state["ok_at"] > 1.0:
            loop.quit()
            return False
        if t - T0 > 90:
            fail("no \"Upgrade OK\" within 90 s")
            loop.quit()
            return False
        return True

    GLib.timeout_add(50, ask)
    loop.run()

    texts = [a[2] for a in asked]
    say("asked %d times; texts read: %r" % (len(asked), sorted(set(texts))))
    for want in ("Waiting for response...", "Sending data...", "Upgrade OK"):
        if want not in texts:
            fail("the status line was never read as %r" % want)
    lines = [l[1] for l in seen["lines"]]
    for want in ("Opening COM port...", "Sending RESET at 2400 kbps...",
                 "Waiting for response...", "Sending data...",
                 "Error occured, trying again...", "Upgrade OK"):
        if want not in lines:
            fail("no text change carrying %r" % want)
    notices = [n[1] for n in seen["notices"]]
    # Each occurrence said once: as many announcements as the line had.
    for want in ("Error occured, trying again...", "Upgrade OK"):
        if notices.count(want) != max(1, lines.count(want)):
            fail("%r announced %d times for %d occurrences"
                 % (want, notices.count(want), lines.count(want)))
    for text, name in sorted(state["steps"], key=str):
        if name is None:
            fail("nothing focused while the status line read %r" % text)
    during = {name for text, name in state["steps"] if text in ("Sending data...",)}
    if during != {"Exit"}:
        fail("focus during the stream on %r, not on Exit" % during)
    check_focus("after \"Upgrade OK\"", "COM1")

    # The end pause: every question asked in the 2 s before "Upgrade OK"
    # (the pause, after the stream's last character) answered within 0.5 s.
    ok_at = min((l[0] for l in seen["lines"] if l[1] == "Upgrade OK"), default=None)
    if ok_at is None:
        return
    in_pause = [a for a in asked if ok_at - END_PAUSE <= a[0] <= ok_at]
    slowest = max((a[1] for a in in_pause), default=0.0)
    say("end pause: %d questions, the slowest answered in %.3f s" % (len(in_pause), slowest))
    if len([a for a in in_pause if a[0] <= ok_at - 0.5]) < 3:
        fail("too few questions asked during the end pause: %d" % len(in_pause))
    # Held to the bound in the pause and the half second before it (a
    # question asked just before the pause is answered in it); the others
    # only printed: a loaded machine may keep any program waiting.
    say("slowest answer of all: %.3f s" % max(a[1] for a in asked))
    for a in asked:
        if ok_at - END_PAUSE - 0.5 <= a[0] <= ok_at and a[1] > ANSWER_BOUND:
            fail("a question asked at %.3f s, %.3f s before \"Upgrade OK\", waited %.3f s"
                 % (a[0] - T0, ok_at - a[0], a[1]))


main()
if failures:
    sys.exit(1)
print("PASS")
sys.exit(0)
