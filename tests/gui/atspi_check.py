#!/usr/bin/python3
"""Checks the running window as a screen reader sees it: through AT-SPI, the
accessibility bus, not through Qt's own objects. scripts/atspi_check starts a
virtual X server, a private bus and the window, then runs this.

    atspi_check.py --app NAME [--timeout SECONDS] [--tabs N]

Prints one line per failure, notes on what a screen reader meets (first focus,
tab order), and exits 1 when anything failed.
"""

import argparse
import shutil
import subprocess
import sys
import time

import pyatspi

# Roles a user types or picks a value in.
FIELD_ROLES = {
    pyatspi.ROLE_COMBO_BOX,
    pyatspi.ROLE_TEXT,
    pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_SPIN_BUTTON,
}
BUTTON_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON,
    pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON,
}


class Report:
    def __init__(self):
        self.failures = []
        self.checks = 0

    def check(self, ok, message):
        self.checks += 1
        if not ok:
            self.failures.append(message)
            print("FAIL: " + message, flush=True)
        return ok

    def note(self, message):
        print("note: " + message, flush=True)


def strip_mnemonic(text):
    """A label's visible text: '&&' shows as '&', a lone '&' marks the mnemonic."""
    out = []
    i = 0
    while i < len(text):
        if text[i] == "&" and i + 1 < len(text):
            out.append(text[i + 1])
            i += 2
            continue
        if text[i] != "&":
            out.append(text[i])
        i += 1
    return "".join(out)


def role_of(obj):
    try:
        return obj.getRole()
    except Exception:
        return None


def has_state(obj, state):
    try:
        return obj.getState().contains(state)
    except Exception:
        return False


def describe(obj):
    try:
        return "%s %r" % (obj.getRoleName(), obj.name)
    except Exception:
        return "(gone)"


def children(obj):
    try:
        count = obj.childCount
    except Exception:
        return []
    kids = []
    for i in range(count):
        try:
            kid = obj.getChildAtIndex(i)
        except Exception:
            kid = None
        if kid is not None:
            kids.append(kid)
    return kids


def walk(obj, into_combo_lists=False):
    """Every object under obj, depth first; the item lists inside combo boxes are
    left out unless asked for (they are long and hold no fields)."""
    stack = [obj]
    while stack:
        current = stack.pop()
        yield current
        kids = children(current)
        if not into_combo_lists and role_of(current) == pyatspi.ROLE_COMBO_BOX:
            kids = [k for k in kids if role_of(k) != pyatspi.ROLE_LIST]
        stack.extend(reversed(kids))


def relation_targets(obj, relation_type):
    targets = []
    try:
        relations = obj.getRelationSet()
    except Exception:
        return targets
    for relation in relations:
        if relation.getRelationType() != relation_type:
            continue
        for i in range(relation.getNTargets()):
            target = relation.getTarget(i)
            if target is not None:
                targets.append(target)
    return targets


def text_of(obj):
    """The text an object shows, through the Text interface; None without one."""
    try:
        text = obj.queryText()
    except NotImplementedError:
        return None
    except Exception:
        return None
    return text.getText(0, -1)


def find_app(name, timeout):
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.name == name:
                    frames = [f for f in children(app) if has_state(f, pyatspi.STATE_SHOWING)]
                    if frames:
                        return app
            except Exception:
                pass
        if time.monotonic() > deadline:
            seen = []
            for app in children(desktop):
                try:
                    seen.append(app.name)
                except Exception:
                    pass
            return seen
        time.sleep(0.2)


def combo_entries(combo):
    """The texts a combo box offers: the items of its list."""
    entries = []
    for kid in children(combo):
        if role_of(kid) == pyatspi.ROLE_LIST:
            entries.extend(item.name for item in children(kid))
    return entries


def check_fields(objects, report):
    fields = []
    for obj in objects:
        role = role_of(obj)
        if role not in FIELD_ROLES or not has_state(obj, pyatspi.STATE_VISIBLE):
            continue
        # The line edit inside an editable combo box is part of the combo box.
        try:
            if role_of(obj.parent) == pyatspi.ROLE_COMBO_BOX:
                continue
        except Exception:
            pass
        editable = role in (pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_SPIN_BUTTON) or has_state(
            obj, pyatspi.STATE_EDITABLE
        )
        if editable:
            fields.append(obj)

    report.check(bool(fields), "no editable field found in the window")
    for field in fields:
        name = field.name
        labels = [t for t in relation_targets(field, pyatspi.RELATION_LABELLED_BY) if role_of(t) == pyatspi.ROLE_LABEL]
        shown = [strip_mnemonic(text_of(t) or t.name) for t in labels]
        entries = combo_entries(field) if role_of(field) == pyatspi.ROLE_COMBO_BOX else []
        what = describe(field)
        report.check(bool(name), "%s has no name" % what)
        if not report.check(
            bool(labels), "%s has no LABELLED_BY relation to a label (screen readers find no label for it)" % what
        ):
            # Which label points at it, if any: tells a broken buddy apart from none.
            pointing = [
                o
                for o in objects
                if role_of(o) == pyatspi.ROLE_LABEL
                and any(t == field for t in relation_targets(o, pyatspi.RELATION_LABEL_FOR))
            ]
            if pointing:
                report.note(
                    "  %s has LABEL_FOR it, so the buddy is set, but the field has no LABELLED_BY back"
                    % ", ".join(describe(p) for p in pointing)
                )
        elif name:
            report.check(
                name in shown,
                "%s: name differs from its label's text %s" % (what, " / ".join(repr(s) for s in shown)),
            )
        if name and entries:
            report.check(
                name not in entries or name in shown,
                "%s is announced by its current entry, not by its label" % what,
            )
    return fields


def frame_names(obj):
    """The names of the frames (panels) around obj."""
    names = []
    try:
        parent = obj.parent
        while parent is not None and role_of(parent) not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_APPLICATION):
            if role_of(parent) == pyatspi.ROLE_PANEL and parent.name:
                names.append(parent.name)
            parent = parent.parent
    except Exception:
        pass
    return names


def check_labels(objects, report):
    """A label that shows nothing must not be read out as something. Qt gives
    labels no Text interface, so what one shows is judged from the outside: a
    label named like the frame around it, or too narrow for its name, shows
    something else than its name."""
    for obj in objects:
        if role_of(obj) != pyatspi.ROLE_LABEL or not has_state(obj, pyatspi.STATE_VISIBLE):
            continue
        name = obj.name
        if not name:
            continue
        shown = text_of(obj)
        if shown is not None:
            report.check(shown != "", "a label that shows no text is announced as %r" % name)
            continue
        frames = frame_names(obj)
        report.check(
            name not in frames,
            "a label is announced as %r, the title of the frame it sits in: it shows no text of its own" % name,
        )
        try:
            width = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width
        except Exception:
            width = None
        if width is not None and name not in frames:
            report.check(
                width >= 3 * len(name),
                "a label %d pixels wide is announced as %r: too narrow to show that" % (width, name),
            )


def check_buttons(objects, report):
    buttons = [o for o in objects if role_of(o) in BUTTON_ROLES and has_state(o, pyatspi.STATE_VISIBLE)]
    report.check(bool(buttons), "no button found in the window")
    for button in buttons:
        report.check(bool(button.name), "a %s has no name" % button.getRoleName())


def check_log(objects, report):
    logs = [o for o in objects if role_of(o) == pyatspi.ROLE_TEXT and has_state(o, pyatspi.STATE_MULTI_LINE)]
    if not report.check(bool(logs), "no multi-line text (the log) found"):
        return
    for log in logs:
        what = describe(log)
        report.check(not has_state(log, pyatspi.STATE_EDITABLE), "%s is EDITABLE; the log should be read-only" % what)
        report.check(has_state(log, pyatspi.STATE_FOCUSABLE), "%s is not FOCUSABLE; a reader cannot reach it" % what)
        report.check(bool(log.name), "%s has no name" % what)
        text = text_of(log)
        if report.check(text is not None, "%s offers no Text interface; its lines cannot be read" % what):
            report.note("%s reads %d characters through the Text interface" % (what, len(text)))


def focused_object(app):
    for obj in walk(app):
        if has_state(obj, pyatspi.STATE_FOCUSED):
            return obj
    return None


def wait_focused(app, timeout, previous=None):
    """The focused object, waiting for it to differ from previous if given."""
    deadline = time.monotonic() + timeout
    found = None
    while time.monotonic() < deadline:
        found = focused_object(app)
        if found is not None and (previous is None or found != previous):
            return found
        time.sleep(0.1)
    return found


def press(key, use_xdotool):
    if use_xdotool:
        subprocess.run(["xdotool", "key", key], check=False, timeout=10)
    else:
        # The key code of Tab on X11 keyboards.
        codes = {"Tab": 23}
        pyatspi.Registry.generateKeyboardEvent(codes[key], None, pyatspi.KEY_PRESSRELEASE)


def focus_window(app, use_xdotool):
    """Gives the window the X input focus: with no window manager, nobody else does."""
    if not use_xdotool:
        return
    try:
        pid = app.get_process_id()
    except Exception:
        return
    deadline = time.monotonic() + 10
    windows = []
    while not windows and time.monotonic() < deadline:
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True, timeout=10
        )
        windows = found.stdout.split()
        if not windows:
            time.sleep(0.2)
    for wid in windows[:1]:
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=False, timeout=10, capture_output=True)
        subprocess.run(["xdotool", "mousemove", "--window", wid, "1", "1"], check=False, timeout=10)


def check_focus(app, report, tabs):
    use_xdotool = shutil.which("xdotool") is not None
    focus_window(app, use_xdotool)
    first = wait_focused(app, 5)
    if not report.check(first is not None, "nothing reports the FOCUSED state once the window is active"):
        return
    report.note("first focus: %s" % describe(first))
    order = [first]
    current = first
    for i in range(tabs):
        press("Tab", use_xdotool)
        after = wait_focused(app, 3, previous=current)
        if not report.check(after is not None, "after Tab number %d nothing reports the FOCUSED state" % (i + 1)):
            return
        if after == current:
            report.check(False, "Tab number %d left the focus on %s" % (i + 1, describe(current)))
            return
        order.append(after)
        current = after
        if after == first:
            break
    report.note("tab order: " + " -> ".join(describe(o) for o in order))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the application's name on the bus")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for the window")
    parser.add_argument("--tabs", type=int, default=20, help="Tab presses at most")
    args = parser.parse_args()

    report = Report()
    app = find_app(args.app, args.timeout)
    if not isinstance(app, pyatspi.Accessible):
        print(
            "FAIL: no application %r showed a window on the accessibility bus within %gs (seen: %s)"
            % (args.app, args.timeout, ", ".join(repr(a) for a in app) or "none")
        )
        return 1
    # Give the window a moment to settle its texts after it shows.
    time.sleep(0.5)
    objects = list(walk(app))
    report.note("%d objects in the window's tree" % len(objects))

    check_fields(objects, report)
    check_labels(objects, report)
    check_buttons(objects, report)
    check_log(objects, report)
    check_focus(app, report, args.tabs)

    failed = len(report.failures)
    if failed:
        print("atspi_check: %d of %d checks failed" % (failed, report.checks))
        return 1
    print("atspi_check: all %d checks passed" % report.checks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
