#!/usr/bin/python3
"""The field bench's guest side: runs as the guest's first process on this
machine's own root (read-only over 9p), starts udev, runs the boot's
scenarios and powers off.

    guest.py CONFIG     (the config.json that field.py wrote)

Each scenario writes its log to OUT/log/NAME.log and its result to
OUT/result/NAME.json ({"status": "pass"|"fail", "reason", "seconds"}). It
asks the host to pull or plug an adapter by writing OUT/ask/N.json and
waiting for OUT/done/N.json. Every wait is on an event (a line printed, a
file or a device node appearing) with a bound. Standard library only.
"""
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import traceback

# COM numbers as today's mapping (molta::ComPorts) gives them on the ports
# boot: the console's 16550A (ttyS0), a second one (ttyS1), the kernel's
# placeholders ttyS2 and ttyS3 left out, and the FT232 adapters of sockets 1
# and 2 in the numbers left over, socket order. Pulling the adapter of
# socket 1 moves the other one down to its number. A change in how COM
# numbers are given changes these tables, and only these.
UART = "16550A UART"
ADAPTER = "QEMU USB SERIAL"
COM_TABLES = {
    "both adapters in": [
        ("/dev/ttyS0", UART), ("/dev/ttyS1", UART), ("socket 1", ADAPTER), ("socket 2", ADAPTER),
        None, None, None, None],
    "socket 1 pulled": [
        ("/dev/ttyS0", UART), ("/dev/ttyS1", UART), ("socket 2", ADAPTER), None,
        None, None, None, None],
}

# Bounds, generous for a busy machine emulating the guest's processor.
SETTLE = 120          # udev settling after boot or a plug
EVENT = 120           # a line from a program, a node appearing or going
UPGRADE = 900         # one whole upgrade at the line's pace (about 240 s)
ADAPTER_TIMEOUT = 480  # molta-batch's own --timeout on an FT232: twice the line's time
STREAMING = 300       # from the start to 10% of the stream, the hunt included

cfg = json.load(open(sys.argv[1]))
OUT = cfg["out"]
P = cfg["programs"]
DEV = cfg["devices"]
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

    def run(self, *cmd, bound=EVENT, env=None):
        self.say("$", " ".join(cmd))
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=bound, env=env)
        for line in p.stdout.splitlines():
            self.say("  " + line)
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


def text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def by_path(device):
    """The udev link of an adapter's socket, whether it exists or not."""
    port = DEV[device]["port"]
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


def check_image(s, device):
    want = (cfg["image"]["letters"], cfg["image"]["crc32"])
    got = s.wait(f"the device behind {device} to report its image", 10, lambda: images(device))
    s.say(f"{device}: device stored {got}; the embedded image is {want}")
    if got[-1] != want:
        raise Fail(f"{device}: the device stored {got[-1]}, not the embedded image {want}")


def last_stage(path):
    """molta-batch's last status text before it ended (no progress, no result)."""
    stages = [l for l in text(path).splitlines()
              if "%" not in l and not re.search(r": (FAILED|done|dropped|stopped)\b|tally:", l)]
    return stages[-1] if stages else "(none)"


def last_status(path):
    lines = [l for l in text(path).splitlines() if l.strip()]
    return lines[-1] if lines else "(nothing printed)"


# ---------------------------------------------------------------- scenarios

def com_numbers(s):
    def table():
        p = s.run(P["probe"], "com")
        if p.returncode != 0:
            raise Fail("field-probe com failed")
        return [l.split("\t") for l in p.stdout.splitlines()]

    def compare(name):
        expected = COM_TABLES[name]
        got = table()
        sockets = {f"socket {DEV[d]['port']}": node_of(d) for d in DEV if DEV[d]["kind"] == "adapter"}
        wrong = []
        for i, want in enumerate(expected):
            com, node, desc = got[i]
            if want is None:
                ok = node == "-" and desc == "no serial port"
                shown = "no serial port"
            else:
                where, what = want
                path = sockets.get(where, where)
                shown = f"{path}: {what}"
                ok = node == path and desc == shown
            s.say(f"{'  ' if ok else '!!'} {com}: expected {shown!r}, got {node} {desc!r}")
            if not ok:
                wrong.append(f"{com} is {desc!r}, expected {shown!r}")
        if wrong:
            raise Fail(f"{name}: " + "; ".join(wrong))

    settle(s)
    s.say("ttys:", sorted(os.listdir("/dev/serial/by-path")), text("/proc/tty/driver/serial"))
    compare("both adapters in")
    pulled = node_of("usb1")
    s.ask("unplug", "usb1")
    s.wait(f"{pulled} to go", EVENT, lambda: not os.path.exists(pulled))
    settle(s)
    compare("socket 1 pulled")
    s.ask("plug", "usb1")
    s.wait("socket 1's link to come back", EVENT, lambda: by_path("usb1"))
    settle(s)
    compare("both adapters in")
    # Pulled and plugged back while a program still holds the old node: the
    # kernel gives the adapter a new name, and its socket keeps its number.
    held_name = node_of("usb2")
    held = os.open(held_name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        s.ask("replug", "usb2", after=0)
        s.wait("socket 2's link to come back", EVENT, lambda: by_path("usb2"))
        settle(s)
        s.say(f"socket 2 was {held_name}, held open; plugged back it is {node_of('usb2')}")
        if node_of("usb2") == held_name:
            raise Fail(f"the adapter plugged back got the held name {held_name} again")
        compare("both adapters in")
    finally:
        os.close(held)


def tty_lines(s):
    settle(s)
    ports = ["/dev/ttyS1"] + [node_of(d) for d in ("usb1", "usb2")]
    env = dict(os.environ, FIELD_TTYS=",".join(ports))
    p = s.run(P["tty_tests"], bound=EVENT, env=env)
    if p.returncode != 0:
        raise Fail("field_tty_tests failed on " + ", ".join(ports))


def watch(s):
    settle(s)
    nodes = {d: node_of(d) for d in ("usb1", "usb2")}
    proc, out = s.start("watch", P["batch"], "--watch")
    try:
        def appeared(node, after=0):
            return [l for l in text(out).splitlines()[after:] if "appeared" in l and node in l]

        for d, node in nodes.items():
            s.wait(f"--watch to take {d} ({node})", EVENT, lambda: appeared(node))
        s.say("both adapters taken")
        mark = len(text(out).splitlines())
        s.ask("unplug", "usb2")
        s.wait("--watch to drop the pulled adapter", EVENT,
               lambda: [l for l in text(out).splitlines()[mark:] if "lost" in l or "error" in l])
        mark = len(text(out).splitlines())
        s.ask("plug", "usb2")
        s.wait("socket 2's link to come back", EVENT, lambda: by_path("usb2"))
        back = node_of("usb2")
        s.say(f"socket 2 is back as {back}")
        s.wait(f"--watch to take the adapter plugged back ({back})", EVENT, lambda: appeared(back, mark))
        # One Ctrl-C ends --watch: a waking line stops at once, a streaming
        # one at its next check point.
        stages = {n: [l for l in text(out).splitlines() if n + ":" in l][-1] for n in (nodes["usb1"], back)}
        proc.send_signal(signal.SIGINT)
        try:
            rc = proc.wait(60)
        except subprocess.TimeoutExpired:
            s.say("still running 60 s after one Ctrl-C; a second one:")
            proc.send_signal(signal.SIGINT)
            try:
                second = f"ended with exit status {proc.wait(60)} at a second one"
            except subprocess.TimeoutExpired:
                second = "did not end at a second one either"
            raise Fail(f"molta-batch --watch did not end within 60 s of one Ctrl-C ({second}); "
                       f"its lines were at {list(stages.values())}")
        tally = [l for l in text(out).splitlines() if "tally" in l]
        s.say(f"exit status {rc}, {tally}")
        if not tally:
            raise Fail("no tally at Ctrl-C")
    finally:
        if proc.poll() is None:
            proc.kill()
        for line in text(out).splitlines():
            s.say("| " + line)


def batch_upgrade(s, device, port, timeout=None):
    """molta-batch on `port` to "Upgrade OK", the image intact at `device`."""
    cmd = [P["batch"]] + (["--timeout", str(timeout)] if timeout else []) + [port]
    proc, out = s.start(s.name, *cmd)
    try:
        rc = proc.wait(UPGRADE + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise Fail(f"molta-batch did not end within {UPGRADE + 60} s; last: {last_status(out)}")
    finally:
        for line in text(out).splitlines():
            s.say("| " + line)
    if rc != 0 or "Upgrade OK" not in text(out):
        raise Fail(f"molta-batch on {port} exit status {rc}, no \"Upgrade OK\""
                   f"{f' within its --timeout {timeout} s' if timeout else ''}; "
                   f"the last stage it showed: {last_stage(out)!r}")
    check_image(s, device)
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
    for line in text(out).splitlines():
        s.say("| " + line)
    if rc != 0:
        raise Fail(f"the window on COM3 (ttyS2) ended with {rc}; last: {last_status(out)!r}")
    boxes = [l for l in text(out).splitlines() if "error box" in l]
    if boxes:
        raise Fail(f"error boxes on a line that never failed: {boxes}")
    check_image(s, "uart2")


def ftdi_batch(s):
    batch_upgrade(s, "usb1", by_path("usb1"), timeout=ADAPTER_TIMEOUT)


def ftdi_replug(s):
    link = by_path("usb2")
    before = os.path.realpath(link)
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
        s.say(f"socket 2: {before} before, {after} after plugging back")
        try:
            rc = proc.wait(UPGRADE + 60)
        except subprocess.TimeoutExpired:
            raise Fail(f"molta-batch did not end within {UPGRADE + 60} s; last: {last_status(out)}")
    finally:
        if proc.poll() is None:
            proc.kill()
        for line in text(out).splitlines():
            s.say("| " + line)
    lines = text(out).splitlines()
    errors = [l for l in lines if ": error: " in l or "device lost" in l]
    if after == before:
        raise Fail(f"the kernel gave the adapter plugged back the same name {after} "
                   "while the old node was held")
    if rc != 0 or "Upgrade OK" not in text(out):
        raise Fail(f"exit status {rc}, no \"Upgrade OK\" after the adapter came back; last: {lines[-1:]}")
    if len(errors) != 1:
        raise Fail(f"{len(errors)} error reports for one pull, expected one: {errors}")
    check_image(s, "usb2")


SCENARIOS = {f.__name__: f for f in (com_numbers, tty_lines, watch,
                                     uart_batch, uart_window, ftdi_batch, ftdi_replug)}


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
    s.say(result)
    glog("end", name, result)
    tmp = os.path.join(OUT, "result", name + ".json.part")
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.rename(tmp, os.path.join(OUT, "result", name + ".json"))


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
        # The ports boot's scenarios share its devices: one after another.
        # The upgrades boot's each have their own port: all at once.
        if cfg["boot"] == "upgrades":
            threads = [threading.Thread(target=run_scenario, args=(n,)) for n in cfg["scenarios"]]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        else:
            for n in cfg["scenarios"]:
                run_scenario(n)
        open(os.path.join(OUT, "finished"), "w").close()
    except Exception:
        glog(traceback.format_exc())
    finally:
        glog("powering off")
        _guest_log.flush()
        os.sync()
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("o")
        # PID 1 must not exit: the kernel powers the machine off meanwhile.
        signal.pause()


if __name__ == "__main__":
    main()
