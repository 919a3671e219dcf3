#!/usr/bin/python3
"""The field bench's guest side: runs as the guest's first process on this
machine's own root (read-only over 9p), starts udev, gives the adapters'
COM numbers one writable place (keep_com_numbers), makes the boot's USB
gadgets and starts their emulated KOLMEXes (make_gadgets), runs the boot's
scenarios, stage by stage, and powers off.

    guest.py CONFIG     (the config.json that field.py wrote)

Each scenario writes its log to OUT/log/NAME.log and its result to
OUT/result/NAME.json ({"status": "pass"|"fail", "reason", "seconds", and
"note": what it measured}). It
asks the host to pull or plug an adapter by writing OUT/ask/N.json and
waiting for OUT/done/N.json. Every wait is on an event (a line printed, a
file or a device node appearing) with a bound. Standard library only.
"""
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

# What each COM number stands for, in each state the ports boot puts its
# adapters in: the console's 16550A (ttyS0) stands empty and keeps its
# number from the adapters; a second 16550A (ttyS1) is COM2; the kernel's
# placeholders ttyS2 and ttyS3 are no ports, so the FT232s of sockets 1 and
# 2, seen together at boot, take COM3 and COM4 in socket order and keep
# them, the one pulled "not plugged in". A change in how COM numbers are
# given changes these tables, and only these; both the window's view
# (field-probe com) and `molta-batch --list` are held to them.
CONSOLE, UART1, FREE = ("console",), ("on-board", "/dev/ttyS1"), ("free",)


def present(dev):
    return ("present", dev)


def absent(dev):
    return ("absent", dev)


COM_TABLES = {
    "both adapters in": [CONSOLE, UART1, present("usb1"), present("usb2")] + [FREE] * 4,
    "socket 1 pulled": [CONSOLE, UART1, absent("usb1"), present("usb2")] + [FREE] * 4,
    # --forget on the pulled adapter's number, then on the present one's:
    # that one takes the lowest free number at the next look, and the
    # adapter plugged back, new again, the next.
    "COM3 forgotten": [CONSOLE, UART1, FREE, present("usb2")] + [FREE] * 4,
    "COM3 and COM4 forgotten": [CONSOLE, UART1, present("usb2"), FREE] + [FREE] * 4,
    "numbers swapped": [CONSOLE, UART1, present("usb2"), present("usb1")] + [FREE] * 4,
}
PRODUCT = "QEMU USB SERIAL"  # what QEMU's FT232 calls itself
UART = "16550A UART"
CONSOLE_TEXT = "the system console, not a port to load"


def identity(dev):
    """How MOLTA knows an adapter with a serial number: FTDI's ids, the number, its port."""
    return f"usb-0403:6001-{DEV[dev]['serial']}-if00-port0"


def known_as(dev, ident):
    """Whether --list's identity column names this adapter or gadget (its ids and serial)."""
    if DEV[dev]["kind"] == "adapter":
        return ident == identity(dev)
    g = DEV[dev]
    return ident.startswith(f"usb-{g['vendor'][2:]}:{g['product'][2:]}-{g['serial']}-")

# Bounds, generous for a busy machine emulating the guest's processor.
SETTLE = 120          # udev settling after boot or a plug
EVENT = 120           # a line from a program, a node appearing or going
UPGRADE = 600         # one whole upgrade at the line's pace (about 240 s)
ADAPTER_TIMEOUT = 480  # molta-batch's own --timeout on an FT232: twice the line's time
EXPOSE = 10           # how long the stranger stands in another gadget's socket
TWIN_OUT = 30         # how long the chosen twin stays pulled
UTILISATION_FLOOR = 0.998  # what the line's utilisation should reach through cdc_acm
STREAMING = 300       # from the start to 10% of the stream, the hunt included
STOP = 60             # molta-batch's end after one Ctrl-C

cfg = json.load(open(sys.argv[1]))
OUT = cfg["out"]
P = cfg["programs"]
DEV = cfg["devices"]
# The socket each adapter sits in now: a scenario may plug one into another.
SOCKET = {d: DEV[d]["port"] for d in DEV if DEV[d]["kind"] == "adapter"}
PLUGGED = {d: True for d in SOCKET}
# The controller each gadget is bound to now (None: unbound), and its port.
UDC = {d: DEV[d]["udc"] for d in DEV if DEV[d]["kind"] == "gadget"}
TTYGS = {}
GADGET_EMULATORS = []
# Where the adapters' COM numbers are kept, one place for every program of
# the guest (main() makes it writable).
MEMORY = None
started = time.monotonic()
_guest_log = open(os.path.join(OUT, "guest.log"), "a", buffering=1)
_asks = itertools.count(1)
_ask_lock = threading.Lock()


def glog(*words):
    print(f"{time.monotonic() - started:8.2f}", *words, file=_guest_log)


class Fail(Exception):
    pass


class Scenario:
    """One scenario's log and bounded waits."""

    def __init__(self, name):
        self.name = name
        self.log = open(os.path.join(OUT, "log", name + ".log"), "w", buffering=1)
        self.t0 = time.monotonic()
        self.notes = []  # what it measured, for its result

    def note(self, what):
        self.say(what)
        self.notes.append(what)

    def say(self, *words):
        print(f"{time.monotonic() - self.t0:8.2f}", *words, file=self.log)

    def wait(self, what, bound, done, step=0.05):
        end = time.monotonic() + bound
        while True:
            got = done()
            if got:
                return got
            if time.monotonic() > end:
                raise Fail(f"{what}: not within {bound} s")
            time.sleep(step)

    def run(self, *cmd, bound=EVENT, env=None, shell=False):
        self.say("$", cmd[0] if shell else " ".join(cmd))
        p = subprocess.run(cmd[0] if shell else cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=bound, env=env, shell=shell)
        for line in p.stdout.splitlines():
            self.say("  " + line)
        if p.returncode:
            self.say(f"  (exit status {p.returncode})")
        return p

    def start(self, name, *cmd, env=None):
        """A program in the background, its output in OUT/log/<name>.out."""
        path = os.path.join(OUT, "log", name + ".out")
        self.say("$", " ".join(cmd), ">", path)
        out = open(path, "w")
        return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env), path

    def ask(self, do, device, **more):
        """Has the host pull or plug an adapter; returns when it is done."""
        with _ask_lock:
            n = f"{next(_asks):03d}.json"
        req = dict(do=do, device=device, **more)
        tmp = os.path.join(OUT, "ask", n + ".part")
        with open(tmp, "w") as f:
            json.dump(req, f)
        os.rename(tmp, os.path.join(OUT, "ask", n))
        self.say("asked the host:", req)
        done = os.path.join(OUT, "done", n)
        self.wait(f"the host to {do} {device}", 60 + float(more.get("after", 0)),
                  lambda: os.path.exists(done))
        answer = json.load(open(done))
        self.say("host:", answer)
        if not answer["ok"]:
            raise Fail(f"the host could not {do} {device}: {answer['error']}")
        PLUGGED[device] = do != "unplug"
        if do in ("plug", "replug"):
            SOCKET[device] = more.get("port", DEV[device]["port"])

    def pull(self, device):
        """Pulls an adapter and waits for its node to go and udev to settle."""
        node = node_of(device)
        self.ask("unplug", device)
        self.wait(f"{node} to go", EVENT, lambda: not node or not os.path.exists(node))
        settle(self)

    def plug(self, device, port=None):
        """Plugs an adapter (into its own socket, or `port`) and waits for udev's link."""
        self.ask("plug", device, **({"port": port} if port else {}))
        self.wait(f"socket {SOCKET[device]}'s link to {device}", EVENT, lambda: by_path(device))
        settle(self)
        self.say(f"{device} is {node_of(device)} in socket {SOCKET[device]}")


def text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def lines(path, after=0):
    return text(path).splitlines()[after:]


def by_path(device):
    """The udev link of an adapter's socket, whether it exists or not."""
    port = SOCKET[device]
    for name in sorted(os.listdir("/dev/serial/by-path")) if os.path.isdir("/dev/serial/by-path") else []:
        if name.endswith(f"-usb-0:{port}:1.0-port0"):
            return "/dev/serial/by-path/" + name
    return None


def node_of(device):
    link = by_path(device)
    return os.path.realpath(link) if link else None


def settle(s):
    p = s.run("udevadm", "settle", f"--timeout={SETTLE}", bound=SETTLE + 10)
    if p.returncode != 0:
        raise Fail("udev did not settle")


def images(device):
    """The emulator's reports of complete images: [(letters, crc)]."""
    return [(int(m.group(1)), m.group(2)) for m in
            re.finditer(r"image \d+: (\d+) letters, crc32 (0x[0-9a-f]+)", text(DEV[device]["emulator_out"]))]


def check_image(s, device, before=0):
    """The device has stored one more image than `before`, and it is the embedded one."""
    want = (cfg["image"]["letters"], cfg["image"]["crc32"])
    got = s.wait(f"the device behind {device} to report its image", 10,
                 lambda: len(images(device)) > before and images(device))
    s.say(f"{device}: device stored {got}; the embedded image is {want}")
    if len(got) != before + 1:
        raise Fail(f"{device}: the device stored {len(got) - before} images, expected one: {got}")
    if got[-1] != want:
        raise Fail(f"{device}: the device stored {got[-1]}, not the embedded image {want}")


def device_notes(device, after=0):
    """What the emulated device did (its --verbose lines), from line `after` on."""
    return [l for l in lines(DEV[device]["emulator_err"], after) if l.startswith("kolmex: ")]


def last_stage(path):
    """molta-batch's last status text before it ended (no progress, no result)."""
    stages = [l for l in lines(path)
              if "%" not in l and not re.search(r": (FAILED|done|dropped|stopped)\b|tally:", l)]
    return stages[-1] if stages else "(none)"


def last_status(path):
    got = [l for l in lines(path) if l.strip()]
    return got[-1] if got else "(nothing printed)"


def stop(s, proc, out):
    """One Ctrl-C, as an operator gives it; molta-batch's exit status."""
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(STOP)
    except subprocess.TimeoutExpired:
        s.say(f"still running {STOP} s after one Ctrl-C; a second one:")
        proc.send_signal(signal.SIGINT)
        try:
            second = f"ended with exit status {proc.wait(STOP)} at a second one"
        except subprocess.TimeoutExpired:
            second = "did not end at a second one either"
        raise Fail(f"molta-batch did not end within {STOP} s of one Ctrl-C ({second}); "
                   f"last: {last_status(out)!r}")


# ---------------------------------------------------------------- COM numbers

def window_table(s):
    """COM1..COM8 as the window shows them: [(name, tooltip)], its memory's file."""
    p = s.run(P["probe"], "com")
    if p.returncode != 0:
        raise Fail("field-probe com failed")
    rows = [l.split("\t") for l in p.stdout.splitlines()]
    extra = {r[0]: r[1] for r in rows if r[0] in ("memory", "note")}
    if "note" in extra:
        raise Fail(f"the window's COM numbers: {extra['note']}")
    return [(r[1], r[2]) for r in rows if r[0].startswith("COM")], extra.get("memory")


def list_table(s):
    """`molta-batch --list`: [(device, state, adapter, what)] by number, its memory's file."""
    p = s.run(P["batch"], "--list")
    if p.returncode != 0:
        raise Fail(f"molta-batch --list: exit status {p.returncode}")
    rows, kept = {}, None
    for line in p.stdout.splitlines():
        if line.startswith("# adapters' COM numbers are kept in "):
            kept = line.split(" in ", 1)[1]
        elif line.startswith("COM"):
            f = line.split(None, 4)
            rows[f[0]] = tuple(f[1:4]) + ((f[4] if len(f) > 4 else ""),)
        elif line.startswith("molta-batch: "):  # the memory's fault, on stderr
            raise Fail(line)
        else:
            rows[line] = ("an unexpected row",) * 4
    return rows, kept


def expected(entry):
    """One COM_TABLES entry as the window shows it and as --list prints it."""
    kind = entry[0]
    if kind == "console":
        return ("-", f"/dev/ttyS0: {CONSOLE_TEXT}"), ("/dev/ttyS0", "console", "-", CONSOLE_TEXT)
    if kind == "on-board":
        node = entry[1]
        return (node, f"{node}: {UART}"), (node, "on-board", "-", UART)
    if kind == "present":
        dev = entry[1]
        node = node_of(dev)
        return ((node, f"{node}: {PRODUCT}"),
                (node, "present", identity(dev), f"{PRODUCT} {DEV[dev]['serial']}"))
    if kind == "absent":
        dev = entry[1]
        label = f"{PRODUCT} {DEV[dev]['serial']}"
        return ("-", f"{label}, not plugged in"), ("-", "absent", identity(dev), f"{label}, last seen ")
    return ("-", "no serial port"), ("-", "free", "-", "no serial port")


def expect(s, state):
    """The window's COM numbers and molta-batch --list's both as COM_TABLES[state] has them."""
    window, window_memory = window_table(s)
    listed, list_memory = list_table(s)
    wrong = []
    for i, entry in enumerate(COM_TABLES[state]):
        com = f"COM{i + 1}"
        want_window, want_list = expected(entry)
        got_list = listed.pop(com, None)
        ok_window = window[i] == want_window
        # An absent adapter's row ends in when it was last seen.
        ok_list = got_list is not None and (
            got_list[:3] == want_list[:3] and got_list[3].startswith(want_list[3])
            if entry[0] == "absent" else got_list == want_list)
        if not ok_window:
            wrong.append(f"the window's {com} is {window[i]}, expected {want_window}")
        if not ok_list:
            wrong.append(f"--list's {com} is {got_list}, expected {want_list}")
    if listed:
        wrong.append(f"--list has rows no number explains: {listed}")
    for who, where in (("the window", window_memory), ("--list", list_memory)):
        if where != MEMORY:
            wrong.append(f"{who} keeps the COM numbers in {where}, not in the guest's {MEMORY}")
    s.say("the memory:", [l for l in text(MEMORY).splitlines() if not l.startswith("#")])
    for w in wrong:
        s.say("!!", w)
    if wrong:
        raise Fail(f"{state}: " + "; ".join(wrong))
    s.say(f"as expected: {state}")


def number_of(s, device):
    """The COM number --list gives an adapter or a gadget, by its identity."""
    listed, _ = list_table(s)
    for com, row in listed.items():
        if known_as(device, row[2]):
            return int(com[3:])
    raise Fail(f"--list gives {device} ({DEV[device]['serial']}) no number")


def com_numbers(s):
    """The window's COM numbers through a pull, a plug and a replug while held."""
    settle(s)
    s.say("ttys:", sorted(os.listdir("/dev/serial/by-path")), text("/proc/tty/driver/serial"))
    expect(s, "both adapters in")
    s.pull("usb1")
    expect(s, "socket 1 pulled")
    s.plug("usb1")
    expect(s, "both adapters in")
    # Pulled and plugged back while a program still holds the old node: the
    # kernel gives the adapter a new name, and it keeps its number.
    held_name = node_of("usb2")
    held = os.open(held_name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        s.ask("replug", "usb2", after=0)
        s.wait("socket 2's link to come back", EVENT, lambda: by_path("usb2"))
        settle(s)
        s.say(f"socket 2 was {held_name}, held open; plugged back it is {node_of('usb2')}")
        if node_of("usb2") == held_name:
            raise Fail(f"the adapter plugged back got the held name {held_name} again")
        expect(s, "both adapters in")
    finally:
        os.close(held)


def com_list(s):
    """--list and --forget: numbers kept by serial number across sockets, freed on demand."""
    settle(s)
    # The form the manual page gives scripts.
    p = s.run(f"{P['batch']} --list | awk '$3==\"present\"{{print $1,$2,$4}}'", shell=True)
    rows = [l.split() for l in p.stdout.splitlines()]
    want = [[f"COM{i + 1}", node_of(e[1]), identity(e[1])]
            for i, e in enumerate(COM_TABLES["both adapters in"]) if e[0] == "present"]
    if rows != want:
        raise Fail(f"--list | awk '$3==\"present\"' gave {rows}, expected {want}")
    n1, n2 = number_of(s, "usb1"), number_of(s, "usb2")
    s.say(f"N1 = COM{n1} (usb1, {identity('usb1')}), N2 = COM{n2} (usb2, {identity('usb2')})")
    expect(s, "both adapters in")

    # Pulled while its node is held, then plugged into another socket: a
    # new kernel name and a new socket, the same number.
    before = node_of("usb1")
    held = os.open(before, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        s.pull("usb1")
        expect(s, "socket 1 pulled")
        s.plug("usb1", port=3)
    finally:
        os.close(held)
    if node_of("usb1") == before:
        raise Fail(f"the adapter plugged into socket 3 got its held name {before} again")
    expect(s, "both adapters in")

    def forget(n, status, said):
        p = s.run(P["batch"], "--forget", f"COM{n}")
        if p.returncode != status or said not in p.stdout:
            raise Fail(f"--forget COM{n}: exit status {p.returncode} and {p.stdout.strip()!r}, "
                       f"expected {status} and {said!r}")

    s.pull("usb1")
    forget(n1, 0, f"COM{n1} forgotten")
    expect(s, "COM3 forgotten")
    forget(n1, 1, f"COM{n1} is no adapter's number")
    forget(1, 1, "COM1 is no adapter's number")
    forget(n2, 0, f"COM{n2} forgotten")
    expect(s, "COM3 and COM4 forgotten")
    s.plug("usb1", port=DEV["usb1"]["port"])
    expect(s, "numbers swapped")


def com_batch(s):
    """molta-batch COMn: the console's and a pulled adapter's refused, the other adapter's reached."""
    settle(s)
    p = s.run(P["batch"], "COM1")
    if p.returncode != 2 or f"COM1: /dev/ttyS0 is {CONSOLE_TEXT}" not in p.stdout:
        raise Fail(f"molta-batch COM1 (the console): exit status {p.returncode}, {p.stdout.strip()!r}")
    n1, n2 = number_of(s, "usb1"), number_of(s, "usb2")
    s.pull("usb1")
    p = s.run(P["batch"], f"COM{n1}")
    said = f"COM{n1}: {PRODUCT} {DEV['usb1']['serial']}, not plugged in"
    if p.returncode != 2 or said not in p.stdout:
        raise Fail(f"molta-batch COM{n1} with its adapter pulled: exit status {p.returncode}, "
                   f"{p.stdout.strip()!r}; expected 2 and {said!r}")

    # The other adapter's number reaches its device, and only it: the reset
    # command, the handshake and the stream's start, then one Ctrl-C.
    marks = {d: len(lines(DEV[d]["emulator_err"])) for d in DEV}
    proc, out = s.start(s.name, P["batch"], f"COM{n2}")
    try:
        def streaming():
            notes = " | ".join(device_notes("usb2", marks["usb2"]))
            return (re.search(r"reset \d+ at", notes) and "handshake" in notes and
                    re.search(r"attempt \d+ started", notes) and "Sending data..." in text(out))
        try:
            s.wait(f"the device behind COM{n2} to take the reset, the handshake and the stream",
                   STREAMING, lambda: streaming() or proc.poll() is not None)
        except Fail as e:
            raise Fail(f"{e}; molta-batch's last: {last_status(out)!r}")
        if proc.poll() is not None:
            raise Fail(f"molta-batch COM{n2} ended before streaming: {last_status(out)!r}")
        rc = stop(s, proc, out)
    finally:
        if proc.poll() is None:
            proc.kill()
        for line in lines(out):
            s.say("| " + line)
        for d in DEV:
            for line in device_notes(d, marks[d]):
                s.say(f"{d}> {line}")
    if rc != 1 or not re.search(r": stopped after .*port closed", text(out)):
        raise Fail(f"molta-batch COM{n2} after one Ctrl-C: exit status {rc}, last {last_status(out)!r}; "
                   "expected 1 and the port stopped")
    others = [f"{d}: {l}" for d in DEV if d != "usb2" for l in device_notes(d, marks[d])]
    if others:
        raise Fail(f"molta-batch COM{n2} reached other devices too: {others}")
    s.plug("usb1")


# ---------------------------------------------------------------- tty layer, --watch

def tty_lines(s):
    settle(s)
    ports = ["/dev/ttyS1"] + [node_of(d) for d in ("usb1", "usb2")]
    env = dict(os.environ, FIELD_TTYS=",".join(ports))
    p = s.run(P["tty_tests"], bound=EVENT, env=env)
    if p.returncode != 0:
        raise Fail("field_tty_tests failed on " + ", ".join(ports))


def watch(s):
    """--watch takes both adapters, drops one pulled mid-way, takes it back, ends at one Ctrl-C."""
    settle(s)
    nodes = {d: node_of(d) for d in ("usb1", "usb2")}
    proc, out = s.start("watch", P["batch"], "--watch")
    try:
        def appeared(node, after=0):
            return [l for l in lines(out, after) if "appeared" in l and node in l]

        for d, node in nodes.items():
            s.wait(f"--watch to take {d} ({node})", EVENT, lambda: appeared(node))
        s.say("both adapters taken")
        mark = len(lines(out))
        s.ask("unplug", "usb2")
        s.wait("--watch to drop the pulled adapter", EVENT,
               lambda: [l for l in lines(out, mark) if "lost" in l or "error" in l])
        # The old node and udev's link to it gone first: a link still there
        # would be taken for the adapter plugged back (under load it was, and
        # the adapter came back under another name).
        s.wait(f"{nodes['usb2']} to go", EVENT, lambda: not os.path.exists(nodes["usb2"]))
        settle(s)
        mark = len(lines(out))
        s.ask("plug", "usb2")
        s.wait("socket 2's link to come back", EVENT, lambda: by_path("usb2"))
        back = node_of("usb2")
        s.say(f"socket 2 is back as {back}")
        s.wait(f"--watch to take the adapter plugged back ({back})", EVENT, lambda: appeared(back, mark))
        # One Ctrl-C ends --watch: a waking line stops at once, a streaming
        # one at its next check point.
        rc = stop(s, proc, out)
        tally = [l for l in lines(out) if "tally" in l]
        s.say(f"exit status {rc}, {tally}")
        if not tally:
            raise Fail("no tally at Ctrl-C")
    finally:
        if proc.poll() is None:
            proc.kill()
        for line in lines(out):
            s.say("| " + line)
    settle(s)


def watch_json(s):
    """Both adapters plugged into a watching molta-batch: each loaded once, to the end."""
    for d in ("usb1", "usb2"):
        s.pull(d)
    before = {d: len(images(d)) for d in ("usb1", "usb2")}
    proc, out = s.start(s.name, P["batch"], "--watch", "--json")

    def events(kind=None):
        got = []
        for line in lines(out):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if kind is None or e.get("event") == kind:
                got.append(e)
        return got

    try:
        s.wait("--watch to say it watches", EVENT, lambda: events("watching") or proc.poll() is not None)
        if proc.poll() is not None:
            raise Fail(f"molta-batch --watch ended at once: {last_status(out)!r}")
        for d in ("usb1", "usb2"):
            s.ask("plug", d)
        for d in ("usb1", "usb2"):
            s.wait(f"socket {SOCKET[d]}'s link to {d}", EVENT, lambda: by_path(d))
        nodes = {d: node_of(d) for d in ("usb1", "usb2")}
        s.say("plugged in:", nodes)
        try:
            s.wait("both adapters' loads to end", UPGRADE,
                   lambda: len(events("done")) >= 2 or proc.poll() is not None)
        except Fail as e:
            raise Fail(f"{e}; last: {last_status(out)!r}")
        rc = stop(s, proc, out)
    finally:
        if proc.poll() is None:
            proc.kill()
        for line in lines(out):
            if '"event":"progress"' not in line and '"event":"status"' not in line:
                s.say("| " + line)
    wrong = []
    for d, node in nodes.items():
        appeared = [e for e in events("appeared") if e.get("device") == node]
        done = [e for e in events("done") if e.get("device") == node]
        s.say(f"{d} ({node}): {len(appeared)} appeared, done {[(e['result'], e['acks']) for e in done]}")
        if len(appeared) != 1:
            wrong.append(f"{d} ({node}) appeared {len(appeared)} times")
        if [e["result"] for e in done] != ["ok"]:
            wrong.append(f"{d} ({node}) ended {[e['result'] for e in done]}, expected once \"ok\"")
    strays = [e for e in events() if e.get("event") in ("appeared", "done", "lost")
              and e.get("device") not in nodes.values()]
    lost = [e for e in events() if e.get("event") == "lost" or e.get("result") == "unplugged"]
    if strays:
        wrong.append(f"events for no adapter plugged in: {strays}")
    if lost:
        wrong.append(f"an adapter that stayed plugged in was reported lost: {lost}")
    tally = events("tally")
    s.say(f"exit status {rc}, tally {tally}")
    if len(tally) != 1:
        wrong.append(f"{len(tally)} tallies, expected one")
    else:
        t = tally[0]
        counts = {k: t.get(k) for k in ("ok", "failed", "timeout", "unplugged", "stopped")}
        devices = t.get("devices", {})
        if counts != {"ok": 2, "failed": 0, "timeout": 0, "unplugged": 0, "stopped": 0} or \
                devices.get("ok") != 2 or sum(devices.values()) != 2:
            wrong.append(f"the tally counts {counts}, devices {devices}; expected two devices "
                         "and two attempts, all ok")
    if rc != 0:
        wrong.append(f"exit status {rc}, expected 0 (every device's last load ended in \"Upgrade OK\")")
    if wrong:
        raise Fail("; ".join(wrong))
    for d in ("usb1", "usb2"):
        check_image(s, d, before[d])


# ---------------------------------------------------------------- whole upgrades

def batch_upgrade(s, device, port, timeout=None):
    """molta-batch on `port` to "Upgrade OK", the image intact at `device`."""
    before = len(images(device))
    cmd = [P["batch"]] + (["--timeout", str(timeout)] if timeout else []) + [port]
    proc, out = s.start(s.name, *cmd)
    try:
        rc = proc.wait(UPGRADE + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise Fail(f"molta-batch did not end within {UPGRADE + 60} s; last: {last_status(out)}")
    finally:
        for line in lines(out):
            s.say("| " + line)
    if rc != 0 or "Upgrade OK" not in text(out):
        raise Fail(f"molta-batch on {port} exit status {rc}, no \"Upgrade OK\""
                   f"{f' within its --timeout {timeout} s' if timeout else ''}; "
                   f"the last stage it showed: {last_stage(out)!r}")
    check_image(s, device, before)
    return out


def uart_batch(s):
    batch_upgrade(s, "uart1", "COM2")


def uart_window(s):
    proc, out = s.start("window", P["window"], "COM3", str(UPGRADE))
    try:
        rc = proc.wait(UPGRADE + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = None
    for line in lines(out):
        s.say("| " + line)
    if rc != 0:
        raise Fail(f"the window on COM3 (ttyS2) ended with {rc}; last: {last_status(out)!r}")
    boxes = [l for l in lines(out) if "error box" in l]
    if boxes:
        raise Fail(f"error boxes on a line that never failed: {boxes}")
    check_image(s, "uart2")


def ftdi_batch(s):
    # By the COM number the adapter was given: resolved to its socket's link.
    batch_upgrade(s, "usb1", f"COM{number_of(s, 'usb1')}", timeout=ADAPTER_TIMEOUT)


def ftdi_replug(s):
    """Pulled at 10% and plugged back 3 s later under a new name: one error, then "Upgrade OK"."""
    link = by_path("usb2")
    before = os.path.realpath(link)
    # A program still holding the old node (a terminal left open on it)
    # keeps its name taken, so the adapter comes back under a new one, and
    # molta-batch can only find it through the socket's link. Without it
    # the name is free again: molta-batch closes its own descriptor as soon
    # as the line fails, well before the adapter is back.
    held = os.open(before, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    cmd = [P["batch"], "--timeout", str(ADAPTER_TIMEOUT), link]
    proc, out = s.start(s.name, *cmd)
    try:
        try:
            s.wait("the stream to reach 10%", STREAMING,
                   lambda: re.search(r": [1-9]\d% ", text(out)) or proc.poll() is not None)
        except Fail as e:
            raise Fail(f"{e}; the adapter was never streaming: {last_status(out)!r}")
        if proc.poll() is not None:
            raise Fail(f"molta-batch ended before the stream reached 10%: {last_status(out)!r}")
        s.ask("replug", "usb2", after=3)
        s.wait("socket 2's link to come back", EVENT, lambda: by_path("usb2"))
        after = node_of("usb2")
        s.say(f"socket 2: {before} before (held), {after} after plugging back")
        if after == before:
            raise Fail(f"the kernel gave the adapter plugged back its held name {after} again")
        try:
            rc = proc.wait(UPGRADE + 60)
        except subprocess.TimeoutExpired:
            raise Fail(f"molta-batch did not end within {UPGRADE + 60} s; last: {last_status(out)}")
    finally:
        os.close(held)
        if proc.poll() is None:
            proc.kill()
        for line in lines(out):
            s.say("| " + line)
    got = lines(out)
    errors = [l for l in got if ": error: " in l or "device lost" in l]
    if rc != 0 or "Upgrade OK" not in text(out):
        raise Fail(f"exit status {rc}, no \"Upgrade OK\" after the adapter came back; last: {got[-1:]}")
    if len(errors) != 1:
        raise Fail(f"{len(errors)} error reports for one pull, expected one: {errors}")
    check_image(s, "usb2")


# ---------------------------------------------------------------- cdc_acm: USB gadgets on dummy_hcd
#
# Each gadget is a USB device the guest plays itself (configfs): a serial
# function (usb_f_acm) with the vendor, product and serial number of its
# plan, bound to one of dummy_hcd's controllers, its socket. The guest's own
# USB host sees it there and cdc_acm drives it as /dev/ttyACM*; its
# emulated KOLMEX plays on the gadget's side, /dev/ttyGS*, at the line's
# pace. Pulling it is unbinding it from its controller (its UDC file
# emptied), plugging it binding it again, into any controller.

GADGETS = "/sys/kernel/config/usb_gadget"
STREAM = re.compile(r"stream (\d+): (\d+) characters at (\d+) bit/s, first ([\d.]+) last ([\d.]+), "
                    r"idle ([\d.]+) s \(longest ([\d.]+) s before character (\d+)\), (complete|cut)")
HEARD = re.compile(r"line hung up after (\d+) characters in all, (\d+) since it was opened")
# The stranger gadget stands in one socket at a time.
_stranger = threading.Lock()


def put(path, value):
    with open(path, "w") as f:
        f.write(value)


def make_gadgets():
    """dummy_hcd's controllers, the plan's gadgets and their emulated KOLMEXes; each bound where planned."""
    gadgets = sorted(UDC)
    if not gadgets:
        return
    # Full speed, as most boards' own USB ports and USB serial chips are
    # (64-character packets). The modules come from the guest kernel's own
    # tree (prepare.sh), not from this machine's.
    for cmd in (["modprobe", "-d", cfg["modules"], "dummy_hcd", f"num={cfg['controllers']}",
                 "is_high_speed=0"],
                ["modprobe", "-d", cfg["modules"], "usb_f_acm"]):
        subprocess.run(cmd, check=True, timeout=EVENT)
    if not os.path.isdir(GADGETS):
        subprocess.run(["mount", "-t", "configfs", "configfs", "/sys/kernel/config"], check=True)
    for d in gadgets:
        g, root = DEV[d], os.path.join(GADGETS, d)
        os.makedirs(os.path.join(root, "strings", "0x409"))
        put(f"{root}/idVendor", g["vendor"])
        put(f"{root}/idProduct", g["product"])
        put(f"{root}/strings/0x409/manufacturer", g["maker"])
        put(f"{root}/strings/0x409/product", g["name"])
        put(f"{root}/strings/0x409/serialnumber", g["serial"])
        os.makedirs(f"{root}/configs/c.1")
        function = f"{root}/functions/acm.{d}"
        os.makedirs(function)
        os.symlink(function, f"{root}/configs/c.1/acm.{d}")
        TTYGS[d] = "/dev/ttyGS" + text(f"{function}/port_num").strip()
    end = time.monotonic() + EVENT
    for d in gadgets:
        while not os.path.exists(TTYGS[d]):
            if time.monotonic() > end:
                raise RuntimeError(f"{TTYGS[d]} did not appear")
            time.sleep(0.05)
        cmd = [P["emulator"], "--tty", TTYGS[d], "--report-streams", "--verbose"] + DEV[d]["emulator"]
        with open(DEV[d]["emulator_out"], "w") as o, open(DEV[d]["emulator_err"], "w") as e:
            p = subprocess.Popen(cmd, stdout=o, stderr=e, preexec_fn=device_priority)
        GADGET_EMULATORS.append(p)
        try:
            policy = "real-time" if os.sched_getscheduler(p.pid) == os.SCHED_FIFO else "NOT real-time"
        except OSError as why:  # it ended at once; its own output says why
            policy = f"unknown: {why}"
        glog(f"{d} ({policy} priority): {' '.join(cmd)}")
    for d in gadgets:
        while not lines(DEV[d]["emulator_out"]):  # its port's path, once it plays
            if time.monotonic() > end:
                raise RuntimeError(f"the emulator of {d} did not start: {text(DEV[d]['emulator_err'])}")
            time.sleep(0.05)
        if UDC[d] is not None:
            put(f"{GADGETS}/{d}/UDC", f"dummy_udc.{UDC[d]}")
    for d in gadgets:
        while UDC[d] is not None and not acm_link(d):
            if time.monotonic() > end:
                raise RuntimeError(f"{d} in dummy_udc.{UDC[d]}: no ttyACM")
            time.sleep(0.05)
    subprocess.run(["udevadm", "settle", f"--timeout={SETTLE}"], check=True)
    glog("gadgets:", {d: (TTYGS[d], UDC[d], acm_node(d)) for d in gadgets})


def device_priority():
    """A gadget's emulated KOLMEX at real-time priority, its threads too (run in the child).

    A real device has a processor of its own: it takes each character when
    the line brings it. The guest's two processors also run six MOLTAs,
    udev and the USB stack; an emulator that waits its turn behind them
    notices characters late, and its clock of the line counts that wait as
    the line standing idle, the device's lateness told as MOLTA's. Where the
    priority cannot be had, the emulator runs as it is (the guest's log says
    so)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except OSError:
        pass


def stop_gadget_emulators():
    for p in GADGET_EMULATORS:
        p.terminate()
    for p in GADGET_EMULATORS:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def acm_link(d):
    """udev's by-id link of a gadget's ttyACM (by its serial number), or None."""
    folder = "/dev/serial/by-id"
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(f"_{DEV[d]['serial']}-if00"):
            return os.path.join(folder, name)
    return None


def acm_node(d):
    link = acm_link(d)
    return os.path.realpath(link) if link else None


def acm_socket(d):
    """udev's by-path link of the controller a gadget is in: its socket's."""
    node, folder = acm_node(d), "/dev/serial/by-path"
    for name in sorted(os.listdir(folder)) if node and os.path.isdir(folder) else []:
        if os.path.realpath(os.path.join(folder, name)) == node:
            return os.path.join(folder, name)
    return None


def label(d):
    """What a gadget calls itself and its serial number, as MOLTA names it."""
    return f"{DEV[d]['name']} {DEV[d]['serial']}"


def unbind(s, d, node_of=None):
    """Pulls a gadget: unbound from its controller; waits for its node to go and udev to settle.
    `node_of` finds its node (acm_node: by its serial number's link)."""
    node, udc = (node_of or acm_node)(d), UDC[d]
    put(f"{GADGETS}/{d}/UDC", "\n")
    UDC[d] = None
    s.say(f"{d} ({node}) unbound from dummy_udc.{udc}")
    s.wait(f"{node} to go", EVENT, lambda: not node or not os.path.exists(node))
    settle(s)


def bind(s, d, udc, found=None):
    """Plugs a gadget into controller `udc`; waits for its ttyACM and udev to settle.
    `found` finds its node (acm_link: by its serial number's link)."""
    put(f"{GADGETS}/{d}/UDC", f"dummy_udc.{udc}")
    UDC[d] = udc
    s.wait(f"{d}'s ttyACM in dummy_udc.{udc}", EVENT, lambda: (found or acm_link)(d))
    settle(s)
    s.say(f"{d} bound to dummy_udc.{udc}: " +
          (f"{found(d)}" if found else f"{acm_node(d)}, {acm_socket(d)}"))


def streams(d):
    """The emulator's account of each upload attempt as the line carried it."""
    return [dict(attempt=int(m[1]), chars=int(m[2]), bps=int(m[3]), first=float(m[4]), last=float(m[5]),
                 idle=float(m[6]), longest=float(m[7]), before=int(m[8]), complete=m[9] == "complete")
            for m in STREAM.finditer(text(DEV[d]["emulator_out"]))]


def line_use(s, d, before=0):
    """Notes the line's utilisation over the device's last complete stream beside its floor.

    The line's time for a stream runs from the first character's start bit
    to the last one's stop bit (the emulator's clock of the line): a line
    that never idled is 1 exactly. Printed, never asserted: the machine's
    load decides it as much as MOLTA does."""
    done = [st for st in streams(d)[before:] if st["complete"]]
    if not done:
        raise Fail(f"{d}: the emulator told of no complete stream: {streams(d)[before:]}")
    st = done[-1]
    char = 10 / st["bps"]
    span = st["last"] - st["first"] + char
    use = st["chars"] * char / span
    s.note(f"{d}: line utilisation {use:.4f} (floor {UTILISATION_FLOOR}"
           f"{'' if use >= UTILISATION_FLOOR else ', NOT reached'}): {st['chars']} characters at "
           f"{st['bps']} bit/s in {span:.2f} s, the line idle {st['idle'] * 1000:.0f} ms, the longest "
           f"{st['longest'] * 1000:.1f} ms before character {st['before']}")
    return st


def streamed(out, percent):
    """Whether molta-batch's or the window's output shows the stream at `percent` % or more."""
    t = text(out)
    if any(int(m[1]) >= percent for m in re.finditer(r": (\d+)% \(", t)):
        return True
    return any(int(m[1]) * 100 >= percent * int(m[2]) for m in re.finditer(r"progress (\d+) / (\d+)", t))


def acm_com(s):
    """cdc_acm gadgets' COM numbers, kept by serial number in any socket, in both views."""
    settle(s)
    s.say("ttys:", sorted(os.listdir("/dev/serial/by-id")), sorted(os.listdir("/dev/serial/by-path")))

    def numbers(state):
        """Each gadget's number, the same in the window's view and --list's, as `state` says."""
        window, window_memory = window_table(s)
        listed, list_memory = list_table(s)
        wrong, got = [], {}
        for d in UDC:
            rows = [com for com, row in listed.items() if known_as(d, row[2])]
            if not rows:
                if UDC[d] is not None:
                    wrong.append(f"{d} ({label(d)}) is plugged in and has no number")
                continue
            com = rows[0]
            got[d] = int(com[3:])
            node, row, shown = acm_node(d), listed[com], window[got[d] - 1]
            if UDC[d] is not None:
                want_list = (node, "present", row[2], label(d))
                want_window = (node, f"{node}: {DEV[d]['name']}")
                ok_list = row == want_list
            else:
                want_list = ("-", "absent", row[2], f"{label(d)}, last seen ")
                want_window = ("-", f"{label(d)}, not plugged in")
                ok_list = row[:3] == want_list[:3] and row[3].startswith(want_list[3])
            if not ok_list:
                wrong.append(f"--list's {com} is {row}, expected {want_list}")
            if shown != want_window:
                wrong.append(f"the window's {com} is {shown}, expected {want_window}")
        want_console = expected(CONSOLE)
        if window[0] != want_console[0] or listed.get("COM1") != want_console[1]:
            wrong.append(f"COM1 is {window[0]} and {listed.get('COM1')}, expected the console")
        if len(set(got.values())) != len(got):
            wrong.append(f"two gadgets share a number: {got}")
        for who, where in (("the window", window_memory), ("--list", list_memory)):
            if where != MEMORY:
                wrong.append(f"{who} keeps the COM numbers in {where}, not in the guest's {MEMORY}")
        for w in wrong:
            s.say("!!", w)
        if wrong:
            raise Fail(f"{state}: " + "; ".join(wrong))
        s.say(f"{state}: {got}")
        numbers.free = [int(com[3:]) for com, row in listed.items() if row[1] == "free"]
        return got

    first = numbers("every gadget in its own controller")
    home = UDC["acm4"]
    unbind(s, "acm4")
    if numbers("acm4 pulled") != first:
        raise Fail(f"acm4 pulled: the numbers changed from {first}")
    # Into the spare controller: another socket, another ttyACM's name.
    spare = cfg["controllers"] - 1
    bind(s, "acm4", spare)
    if numbers("acm4 in the spare controller") != first:
        raise Fail(f"acm4 in another socket: the numbers changed from {first}")
    unbind(s, "acm4")
    bind(s, "acm4", home)
    if numbers("acm4 back home") != first:
        raise Fail(f"acm4 back: the numbers changed from {first}")

    # The stranger, new: the lowest number free. And its device hears what
    # is written to it (the swaps count on its silence meaning something):
    # carriage returns, one write each as MOLTA writes, with what cdc_acm
    # says of its output queue meanwhile (TIOCOUTQ).
    free = min(numbers.free)
    bind(s, "stranger", spare)
    now = numbers("the stranger in the spare controller")
    if now.get("stranger") != free or {d: n for d, n in now.items() if d != "stranger"} != first:
        raise Fail(f"the stranger plugged in: {now}, expected the others' {first} and COM{free} for it")
    mark = len(lines(DEV["stranger"]["emulator_err"]))
    written = 12
    p = s.run(P["probe"], "outq", acm_node("stranger"), str(written))
    if p.returncode != 0:
        raise Fail(f"field-probe outq on the stranger: exit status {p.returncode}")
    s.note("cdc_acm: " + "; ".join(p.stdout.splitlines()))
    unbind(s, "stranger")
    heard = s.wait("the stranger's emulator to tell what it heard", EVENT,
                   lambda: [m for l in lines(DEV["stranger"]["emulator_err"], mark) for m in [HEARD.search(l)] if m])
    s.say(f"the stranger heard {heard[0][0]}")
    if int(heard[0][2]) != written:
        raise Fail(f"{written} characters written to the stranger, its device heard {heard[0][2]}")


def batch_or_window(s, d, port, window):
    """molta-batch, or the window, started on `port` (the window by its COM number)."""
    if window:
        return s.start(s.name, P["window"], port, str(2 * UPGRADE))
    return s.start(s.name, P["batch"], "--timeout", str(ADAPTER_TIMEOUT), port)


def finish(s, proc, out, d, before, window):
    """The program's end: "Upgrade OK", one image more at `d`, the embedded one."""
    try:
        rc = proc.wait(2 * UPGRADE + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise Fail(f"{'the window' if window else 'molta-batch'} did not end; last: {last_status(out)!r}")
    finally:
        for line in lines(out):
            s.say("| " + line)
    if rc != 0 or "Upgrade OK" not in text(out):
        raise Fail(f"exit status {rc}, no \"Upgrade OK\"; the last stage shown: {last_stage(out)!r}")
    if window:
        boxes = [l for l in lines(out) if "error box" in l]
        s.say(f"error boxes: {boxes}")
    check_image(s, d, before)


def acm_batch(s):
    """molta-batch through cdc_acm, the far end at the line's pace: the line's utilisation."""
    d, before = "acm1", len(streams("acm1"))
    batch_upgrade(s, d, acm_link(d), timeout=ADAPTER_TIMEOUT)
    line_use(s, d, before)


def acm_window(s):
    """The window through cdc_acm, by the gadget's COM number, at the line's pace."""
    d = "acm2"
    before, images_before = len(streams(d)), len(images(d))
    proc, out = batch_or_window(s, d, f"COM{number_of(s, d)}", window=True)
    finish(s, proc, out, d, images_before, window=True)
    boxes = [l for l in lines(out) if "error box" in l]
    if boxes:
        raise Fail(f"error boxes on a line that never failed: {boxes}")
    line_use(s, d, before)


def acm_slow(s):
    """A far end 3 % slower than the line: one attempt, "Upgrade OK"."""
    d, before = "acm3", len(streams("acm3"))
    out = batch_upgrade(s, d, acm_socket(d), timeout=ADAPTER_TIMEOUT)
    got = streams(d)[before:]
    s.say(f"attempts as the device saw them: {got}")
    if len(got) != 1 or "trying again" in text(out):
        raise Fail(f"{len(got)} attempts for a far end 3 % slower than the line, expected one")
    line_use(s, d, before)


def acm_replug(s):
    """Unbound at 10 %, bound again 3 s later under a new name: one error, then "Upgrade OK"."""
    d = "acm4"
    n, home = number_of(s, d), UDC[d]
    before, images_before = len(streams(d)), len(images(d))
    # Held, so the gadget comes back under a new name (as ftdi_replug).
    old = acm_node(d)
    held = os.open(old, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    proc, out = batch_or_window(s, d, f"COM{n}", window=False)
    try:
        s.wait("the stream to reach 10%", STREAMING, lambda: streamed(out, 10) or proc.poll() is not None)
        if proc.poll() is not None:
            raise Fail(f"molta-batch ended before the stream reached 10%: {last_status(out)!r}")
        unbind(s, d)
        time.sleep(3)  # the cable stays out this long: the scenario's own choice, not a wait
        bind(s, d, home)
        if acm_node(d) == old:
            raise Fail(f"the gadget bound again got its held name {old} again")
        finish(s, proc, out, d, images_before, window=False)
    finally:
        os.close(held)
        if proc.poll() is None:
            proc.kill()
    errors = [l for l in lines(out) if ": error: " in l or "device lost" in l]
    if len(errors) != 1:
        raise Fail(f"{len(errors)} error reports for one pull, expected one: {errors}")
    line_use(s, d, before)


def acm_swap(s, d, window):
    """`d` unbound mid-stream, the stranger bound into its socket, then `d` back.

    MOLTA must open nothing while the stranger is in the socket (its device
    hears nothing at all, not a carriage return), molta-batch says it waits
    for `d`, and once `d` is back the upgrade ends in "Upgrade OK" with the
    image stored once."""
    n, want = number_of(s, d), label(d)
    images_before = len(images(d))
    proc, out = batch_or_window(s, d, f"COM{n}", window)
    heard = None
    waiting = []
    try:
        s.wait("the stream to reach 10%", STREAMING, lambda: streamed(out, 10) or proc.poll() is not None)
        if proc.poll() is not None:
            raise Fail(f"ended before the stream reached 10%: {last_status(out)!r}")
        with _stranger:
            home = UDC[d]
            unbind(s, d)
            mark = len(lines(DEV["stranger"]["emulator_err"]))
            bind(s, "stranger", home)
            said = f"waiting for {want}; another adapter is in its socket"
            if not window:
                # molta-batch says so once it has looked; a device note (a
                # reset heard) tells at once that it opened the stranger.
                s.wait(f"molta-batch to say \"{said}\"", EVENT,
                       lambda: said in text(out) or device_notes("stranger", mark) or proc.poll() is not None)
            time.sleep(EXPOSE)  # the stranger stands in the socket this long: MOLTA looks every tick
            waiting = [l for l in lines(out) if said in l]
            unbind(s, "stranger")
            got = s.wait("the stranger's emulator to tell what it heard", EVENT,
                         lambda: [m for l in lines(DEV["stranger"]["emulator_err"], mark)
                                  for m in [HEARD.search(l)] if m])
            heard = int(got[0][2])
            for line in device_notes("stranger", mark):
                s.say("stranger> " + line)
            bind(s, d, home)
        if heard:
            raise Fail(f"the stranger in {d}'s socket heard {heard} characters; it must hear none")
        finish(s, proc, out, d, images_before, window)
    finally:
        if proc.poll() is None:
            proc.kill()
    s.say(f"the stranger heard nothing; molta-batch said: {waiting}" if not window
          else "the stranger heard nothing")
    if not window and not waiting:
        raise Fail(f"molta-batch never said \"{said}\" while the stranger was in the socket")
    line_use(s, d)


def acm_swap_batch(s):
    acm_swap(s, "swap1", window=False)


def acm_swap_window(s):
    acm_swap(s, "swap2", window=True)


def twin_node(d):
    """The ttyACM of gadget `d`, by the controller it is bound to (twins share udev's by-id
    link), or None."""
    udc = UDC[d]
    for name in sorted(os.listdir("/sys/class/tty")) if udc is not None else []:
        if name.startswith("ttyACM") and \
                f"/dummy_hcd.{udc}/" in os.path.realpath(f"/sys/class/tty/{name}"):
            node = "/dev/" + name
            return node if os.path.exists(node) else None
    return None


def serial_number(d, serial):
    """Gives unbound gadget `d` the USB serial number `serial`."""
    put(f"{GADGETS}/{d}/strings/0x409/serialnumber", serial)


def acm_twins(s):
    """Twins: the twin gadget in its controller and the stranger, given the same serial
    number, in the spare one; molta-batch on the first's socket link, that one unbound at
    10 % for TWIN_OUT s and bound again into its socket: the stranger, its twin, hears
    nothing at all, molta-batch says why it waits, and the upgrade ends in "Upgrade OK"
    with the image stored once. The stranger goes back to its own serial number before the
    swaps take it (they wait for it, their streams going on)."""
    chosen, twin = "twin", "stranger"
    images_before = len(images(chosen))
    said = (f"waiting for {label(chosen)} in its socket (known by its socket: another adapter "
            "has the same USB serial number)")
    started = []  # molta-batch, once started: (process, output)
    try:
        with _stranger:
            heard = twins_loaded(s, chosen, twin, said, started)
        if heard:
            raise Fail(f"the twin heard {heard} characters; it must hear none")
        proc, out = started[0]
        finish(s, proc, out, chosen, images_before, window=False)
    finally:
        for proc, _ in started:
            if proc.poll() is None:
                proc.kill()
        if UDC[chosen] is not None:
            unbind(s, chosen, node_of=twin_node)
    if said not in text(out):
        raise Fail(f"molta-batch never said \"{said}\" while the chosen one was out")
    s.say("the twin heard nothing")
    line_use(s, chosen)


def twins_loaded(s, chosen, twin, said, started):
    """acm_twins up to the chosen one back in its socket: the characters its twin heard."""
    mark = len(lines(DEV[twin]["emulator_err"]))
    try:
        serial_number(twin, DEV[chosen]["serial"])
        bind(s, twin, cfg["controllers"] - 2, found=twin_node)
        bind(s, chosen, DEV[chosen]["home"], found=twin_node)
        node, folder = twin_node(chosen), "/dev/serial/by-path"
        link = next((os.path.join(folder, n) for n in sorted(os.listdir(folder))
                     if os.path.realpath(os.path.join(folder, n)) == node), None)
        if not link:
            raise Fail(f"udev made no by-path link to {chosen}'s {node}")
        proc, out = s.start(s.name, P["batch"], "--timeout", str(ADAPTER_TIMEOUT + TWIN_OUT),
                            link)
        started.append((proc, out))
        s.wait("the stream to reach 10%", STREAMING,
               lambda: streamed(out, 10) or proc.poll() is not None)
        if proc.poll() is not None:
            raise Fail(f"ended before the stream reached 10%: {last_status(out)!r}")
        unbind(s, chosen, node_of=twin_node)
        s.wait(f"molta-batch to say \"{said}\"", EVENT,
               lambda: said in text(out) or device_notes(twin, mark) or proc.poll() is not None)
        time.sleep(TWIN_OUT)  # the chosen one stays out this long: MOLTA looks every tick
        bind(s, chosen, DEV[chosen]["home"], found=twin_node)
    finally:
        if UDC[twin] is not None:
            unbind(s, twin, node_of=twin_node)
        serial_number(twin, DEV[twin]["serial"])
    got = s.wait("the twin's emulator to tell what it heard", EVENT,
                 lambda: [m for l in lines(DEV[twin]["emulator_err"], mark)
                          for m in [HEARD.search(l)] if m])
    for line in device_notes(twin, mark):
        s.say("twin> " + line)
    return int(got[0][2])


# ---------------------------------------------------------------- the station's week, in part

SOAK_KINDS = ("open", "handshake", "stream", "elsewhere", "renamed")
SOAK_STILL = 0.3   # the counts held still this long: a port's thread ends just after its last event
SOAK_RECHECK = 10  # a count above the first round's is looked at again this long before it is growth
# How long a cycle waits for the stream before it pulls anyway: a gadget's
# emulated KOLMEX pulled in the handshake has been seen to hear nothing
# after (its device's state, not MOLTA's: MOLTA hunts on), and the soak
# is about MOLTA's process, not the device's answers.
SOAK_STREAM_WAIT = 10


def proc_look(pid):
    """What a process holds, from outside: descriptors, threads, inotify watches, ttyACMs
    open, resident memory (kB)."""
    fds = watches = ports = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds += 1
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("/dev/ttyACM"):
            ports += 1
        elif target == "anon_inode:inotify":
            watches += sum(1 for l in lines(f"/proc/{pid}/fdinfo/{fd}") if l.startswith("inotify wd:"))
    rss = next((int(l.split()[1]) for l in lines(f"/proc/{pid}/status") if l.startswith("VmRSS:")), 0)
    return {"descriptors": fds, "threads": len(os.listdir(f"/proc/{pid}/task")), "inotify watches": watches,
            "ports held": ports}, rss


def still_look(s, pid):
    """proc_look once the counts have held still for SOAK_STILL s."""
    last, rss = proc_look(pid)
    since = time.monotonic()
    end = since + EVENT
    while time.monotonic() - since < SOAK_STILL:
        if time.monotonic() > end:
            raise Fail(f"molta-batch's counts never held still: {last}")
        time.sleep(0.05)
        now, rss = proc_look(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last, rss


def acm_soak(s):
    """The station's week in part, on cdc_acm: one `molta-batch --watch --json` for the two
    swap gadgets, through rounds in which each is bound and pulled again (unbound) at
    another point: at once, in the handshake, mid-stream, mid-stream and bound into another
    controller, mid-stream and bound back at once while the old node is still held (under
    another name); a device that does not answer is pulled while MOLTA hunts. The last
    stage of its boot: the devices' state after it is no other scenario's. The other gadgets, bound all along, are not its own. After every round,
    both out and their loads ended, the process from outside: its descriptors, threads,
    inotify watches and ttyACMs held as after the first round; every bind reported once,
    every appearance ended once, the tally counting the same, the COM numbers' file one
    line per adapter. Rounds: cfg soak_rounds (FIELD_SOAK_ROUNDS on the host)."""
    mine = ("swap1", "swap2")
    spare = {"swap1": cfg["controllers"] - 2, "swap2": cfg["controllers"] - 1}
    rounds = int(cfg.get("soak_rounds") or 10)
    for d in mine:
        if UDC[d] is not None:
            unbind(s, d)
    others = sorted(acm_node(d) for d in UDC if UDC[d] is not None)
    proc, out = s.start(s.name, P["batch"], "--watch", "--json", "--serial", "KOLMEXS[12]")
    seen = {"offset": 0, "events": []}
    lock = threading.Lock()

    def events(kind=None, device=None):
        with lock:
            t = text(out)
            cut = t.rfind("\n") + 1
            for line in t[seen["offset"]:cut].splitlines():
                try:
                    seen["events"].append(json.loads(line))
                except ValueError:
                    pass
            seen["offset"] = max(seen["offset"], cut)
            return [e for e in seen["events"] if (kind is None or e.get("event") == kind) and
                    (device is None or e.get("device") == device)]

    binds = []  # every node a bind of ours made
    hunting = []  # the nodes pulled while MOLTA hunted, the device not answering
    looks = []  # (round, counts, rss) after each round

    def appeared(d, udc, mark):
        """Binds gadget d into `udc`: its node, once molta-batch has said it appeared."""
        bind(s, d, udc)
        node = acm_node(d)
        binds.append(node)
        s.wait(f"--watch to take {d} ({node})", EVENT,
               lambda: len(events("appeared", node)) > mark.get(node, 0) or proc.poll() is not None)
        return node

    def ended(node, mark):
        s.wait(f"the load on {node} to end", EVENT,
               lambda: len(events("done", node)) > mark.get(node, 0) or proc.poll() is not None)

    def streaming(node):
        """Waits for the stream on `node`, SOAK_STREAM_WAIT at most: then pulled while MOLTA hunts."""
        end = time.monotonic() + SOAK_STREAM_WAIT
        while time.monotonic() < end and proc.poll() is None:
            if len(events("progress", node)) > 1:
                return
            time.sleep(0.05)
        hunting.append(node)

    def cycle(d, kind):
        mark = {n: len(events("appeared", n)) for n in set(binds)}
        done = {n: len(events("done", n)) for n in set(binds)}
        home = DEV[d]["udc"]
        node = appeared(d, home, mark)
        if kind == "handshake":
            s.wait(f"{node}'s handshake", EVENT, lambda: any(
                e.get("status") == "Waiting for response..." for e in events("status", node)) or
                proc.poll() is not None)
        elif kind != "open":
            streaming(node)
        held = os.open(node, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK) if kind == "renamed" else None
        try:
            unbind(s, d)
            if kind in ("elsewhere", "renamed"):
                ended(node, done)
                mark2 = {n: len(events("appeared", n)) for n in set(binds)}
                done2 = {n: len(events("done", n)) for n in set(binds)}
                again = appeared(d, spare[d] if kind == "elsewhere" else home, mark2)
                if kind == "renamed" and again == node:
                    raise Fail(f"{d} bound again while {node} was held got {node} again")
                streaming(again)
                unbind(s, d)
                ended(again, done2)
            else:
                ended(node, done)
        finally:
            if held is not None:
                os.close(held)

    try:
        s.wait("--watch to say it watches", EVENT, lambda: events("watching") or proc.poll() is not None)
        for r in range(rounds):
            if proc.poll() is not None:
                raise Fail(f"molta-batch ended in round {r + 1}: {last_status(out)!r}")
            kinds = {d: SOAK_KINDS[(r + i) % len(SOAK_KINDS)] for i, d in enumerate(mine)}
            failed = []

            def run(d):
                try:
                    cycle(d, kinds[d])
                except Exception as e:  # the round's other gadget goes on; raised below
                    failed.append(f"{d} ({kinds[d]}): {e}")
            threads = [threading.Thread(target=run, args=(d,)) for d in mine]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failed:
                raise Fail(f"round {r + 1}: " + "; ".join(failed))
            counts, rss = still_look(s, proc.pid)
            if looks and counts != looks[0][1]:
                end = time.monotonic() + SOAK_RECHECK
                while counts != looks[0][1] and time.monotonic() < end:
                    time.sleep(0.2)
                    counts, rss = proc_look(proc.pid)
                if counts != looks[0][1]:
                    fds = sorted(os.readlink(f"/proc/{proc.pid}/fd/{f}")
                                 for f in os.listdir(f"/proc/{proc.pid}/fd"))
                    raise Fail(f"after round {r + 1} ({kinds}) molta-batch holds {counts}, after the "
                               f"first {looks[0][1]}; its descriptors: {fds}")
            looks.append((r + 1, counts, rss))
            s.say(f"round {r + 1} {kinds}: {counts}, VmRSS {rss} kB")
        rc = stop(s, proc, out)
    finally:
        if proc.poll() is None:
            proc.kill()
        for d in mine:
            if UDC[d] is not None and UDC[d] != DEV[d]["udc"]:
                unbind(s, d)
            if UDC[d] is None:
                bind(s, d, DEV[d]["udc"])
    wrong = []
    appearances = events("appeared")
    dones = events("done")
    for node in sorted(set(binds)):
        a, e = len(events("appeared", node)), len(events("done", node))
        if a != binds.count(node) or e != a:
            wrong.append(f"{node}: bound {binds.count(node)} times, appeared {a}, ended {e}")
    strays = [e for e in appearances + dones if e.get("device") not in binds]
    if strays:
        wrong.append(f"events for nodes no bind of ours made: {strays[:4]}")
    said = [e.get("message", "") for e in events("watching")]
    for node in others:
        n = sum(1 for m in said if m.startswith(node + " "))
        if n != 1:
            wrong.append(f"{node}, not its own and bound all along, said {n} times")
    tally = events("tally")
    results = {}
    for e in dones:
        results[e.get("result")] = results.get(e.get("result"), 0) + 1
    if len(tally) != 1:
        wrong.append(f"{len(tally)} tallies, expected one")
    else:
        counted = {k: tally[0].get(k) for k in ("ok", "failed", "timeout", "unplugged", "stopped")}
        if sum(v or 0 for v in counted.values()) != len(dones):
            wrong.append(f"the tally counts {counted}, the events {results}")
    memory = [l for l in lines(MEMORY) if l.strip() and not l.startswith("#")]
    for d in mine:
        n = sum(1 for l in memory if DEV[d]["serial"] in l)
        if n != 1:
            wrong.append(f"the COM numbers' file has {n} lines for {d}, expected one")
    half = looks[len(looks) // 2][2] if looks else 0
    s.note(f"{len(looks)} rounds, {len(binds)} binds ({len(hunting)} pulled while MOLTA hunted, the device "
           f"not answering), {len(dones)} loads ended {results}, exit status {rc}; "
           f"after the first round {looks[0][1] if looks else '-'}, after the last "
           f"{looks[-1][1] if looks else '-'}; VmRSS {looks[0][2] if looks else 0} -> "
           f"{looks[-1][2] if looks else 0} kB, {(looks[-1][2] - half) if looks else 0:+d} kB over the last half")
    if wrong:
        raise Fail("; ".join(wrong))


SCENARIOS = {f.__name__: f for f in (com_numbers, com_list, com_batch, tty_lines, watch, watch_json,
                                     uart_batch, uart_window, ftdi_batch, ftdi_replug,
                                     acm_com, acm_batch, acm_window, acm_slow, acm_replug,
                                     acm_swap_batch, acm_swap_window, acm_twins, acm_soak)}


def run_scenario(name):
    s = Scenario(name)
    result = {"status": "pass"}
    glog("start", name)
    try:
        SCENARIOS[name](s)
    except Fail as e:
        result = {"status": "fail", "reason": str(e)}
    except Exception:
        result = {"status": "fail", "reason": traceback.format_exc().strip().splitlines()[-1]}
        s.say(traceback.format_exc())
    result["seconds"] = time.monotonic() - s.t0
    if s.notes:
        result["note"] = "; ".join(s.notes)
    s.say(result)
    glog("end", name, result)
    tmp = os.path.join(OUT, "result", name + ".json.part")
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.rename(tmp, os.path.join(OUT, "result", name + ".json"))


def keep_com_numbers():
    """One writable place for the adapters' COM numbers, shared by every program here.

    The root is this machine's, read-only: where it has /var/lib/molta (the
    package installed), a tmpfs goes over it, as the package's folder is
    writable; else the state folder goes to /tmp (HOME is /tmp too, but
    XDG_STATE_HOME says it outright)."""
    global MEMORY
    if os.path.isdir("/var/lib/molta"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=2775", "tmpfs", "/var/lib/molta"], check=True)
        MEMORY = "/var/lib/molta/com-numbers"
    else:
        os.environ["XDG_STATE_HOME"] = "/tmp/state"
        MEMORY = "/tmp/state/molta/com-numbers"
    glog("the adapters' COM numbers are kept in", MEMORY)


def plug_back(after):
    """Every adapter plugged in again, every gadget bound to its own controller, when a
    scenario that pulled it failed midway."""
    for d in SOCKET:
        if PLUGGED[d]:
            continue
        s = Scenario(f"{after}.plug_back")
        glog(f"{after} left {d} pulled: plugged back")
        try:
            s.plug(d, port=DEV[d]["port"])
        except Exception as e:
            glog(f"could not plug {d} back: {e}")
    for d in UDC:
        if UDC[d] == DEV[d]["udc"]:
            continue
        s = Scenario(f"{after}.plug_back")
        glog(f"{after} left {d} in controller {UDC[d]}: back to {DEV[d]['udc']}")
        try:
            if UDC[d] is not None:
                unbind(s, d)
            if DEV[d]["udc"] is not None:
                bind(s, d, DEV[d]["udc"])
        except Exception as e:
            glog(f"could not bind {d} back: {e}")


def main():
    os.environ.update(PATH="/usr/sbin:/usr/bin:/sbin:/bin", HOME="/tmp", LANG="C.UTF-8",
                      XDG_RUNTIME_DIR="/run/user/0", QT_QPA_PLATFORM="offscreen")
    os.makedirs("/run/user/0", mode=0o700, exist_ok=True)
    open(os.path.join(OUT, "up"), "w").close()
    glog("up:", os.uname().release)
    try:
        # --daemon returns once udevd listens; the machine's power-off ends it.
        subprocess.run(["/lib/systemd/systemd-udevd", "--daemon"], check=True, timeout=SETTLE,
                       stdout=open(os.path.join(OUT, "udevd.log"), "w"), stderr=subprocess.STDOUT)
        subprocess.run(["udevadm", "trigger", "--type=subsystems", "--action=add"], check=True)
        subprocess.run(["udevadm", "trigger", "--type=devices", "--action=add"], check=True)
        subprocess.run(["udevadm", "settle", f"--timeout={SETTLE}"], check=True)
        glog("udev settled")
        keep_com_numbers()
        make_gadgets()
        # A stage's scenarios each have their own devices: all at once. The
        # stages share them: one after another.
        for stage in cfg["stages"]:
            threads = [threading.Thread(target=run_scenario, args=(n,)) for n in stage]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            plug_back(stage[0] if len(stage) == 1 else "stage")
        open(os.path.join(OUT, "finished"), "w").close()
    except Exception:
        glog(traceback.format_exc())
    finally:
        stop_gadget_emulators()
        if MEMORY and os.path.exists(MEMORY):
            shutil.copy(MEMORY, os.path.join(OUT, "com-numbers"))
        glog("powering off")
        _guest_log.flush()
        os.sync()
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("o")
        # PID 1 must not exit: the kernel powers the machine off meanwhile.
        signal.pause()


if __name__ == "__main__":
    main()
