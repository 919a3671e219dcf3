#!/usr/bin/env python3
"""The field bench's host side: MOLTA on Debian's own kernel in a virtual machine.

    field.py boot NAME --build DIR --source DIR
        Prepares the guest (prepare.sh), starts an emulated KOLMEX for every
        serial device of boot NAME, boots QEMU with those devices and this
        machine's root as the guest's root, and serves the guest's requests
        to pull and plug adapters (QMP) until the guest powers off. The guest
        (guest.py) runs the boot's scenarios and leaves one result for each in
        DIR/field/runs/NAME. Exits 0 when the guest ran to its end, 77 when
        this machine cannot run the bench (the reason printed), 1 otherwise.
        FIELD_SOAK_ROUNDS=N sets acm_soak's rounds (10).
        FIELD_SCENARIOS=a,b in the environment runs only those of the boot's
        scenarios (the others leave no result), e.g. with ctest:
        FIELD_SCENARIOS=acm_swap_batch,acm_swap_window ctest -R acm_swap

    field.py result NAME SCENARIO --build DIR
        Tells one scenario's result from the last boot, with its log: exits
        0 for a pass, 1 for a failure, 77 when the boot could not run.

    field.py summary --build DIR
        Every boot's times and every scenario's result, one line each, with
        what it measured (the line's utilisation through cdc_acm).

The boots and their devices are in BOOTS; what each scenario does and
expects is in guest.py. Standard library only.
"""
import argparse
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import station

SKIP = 77

# Every boot's devices. A UART is QEMU's 16550A at ttyS<index> (ttyS0 is the
# console's); an adapter is QEMU's FT232 (ftdi_sio) in socket <port> of the
# xHCI controller, with a USB serial number of its own. Each has an emulated
# KOLMEX (its options here) on a pseudo-terminal of this machine at the other
# end. Every upgrade streams at the loader's 2400 bit/s and takes the line's
# time, about 240 s, on each port at once: each boot holds one such round
# and its setup, and the boots run side by side.
#
# A gadget is a USB device that the guest itself plays: a serial function
# (configfs, usb_f_acm) with the vendor, product and serial number given
# here, bound to one of dummy_hcd's controllers (its socket, "udc"), which
# joins it inside the kernel to a USB host of the guest's own, where
# cdc_acm drives it as /dev/ttyACM*. Its emulated KOLMEX runs in the guest
# on the gadget's side (/dev/ttyGS*), at real-time priority as a device with
# a processor of its own, and reads at the line's pace, so what MOLTA writes
# ahead of the line backs up through cdc_acm and the gadget's buffers as it
# does behind a real adapter. A gadget's port cannot see the
# speed set on the ttyACM, so its device hears every character at the
# loader's 2400 bit/s and answers the first reset (application speed 2400).
#
# A boot's stages run one after the other, the scenarios of a stage at once.
LINE_PACE = ["--speed", "2400", "--hear-bps", "2400", "--pace-bps", "2400", "--read-ahead", "16"]
GADGET = {"vendor": "0x0525", "product": "0xa4a7", "maker": "MOLTA field bench",
          "name": "Gadget Serial v2.4"}
BOOTS = {
    # COM numbers (the window's, --list, --forget, COMn), the tty layer,
    # --watch with an adapter pulled mid-way; one after another on the same
    # devices, then both adapters plugged into a watching molta-batch and
    # loaded to the end at once.
    "ports": {
        "uarts": {"uart1": {"index": 1, "emulator": []}},
        "adapters": {
            "usb1": {"port": 1, "serial": "KOLMEXA1", "emulator": []},
            "usb2": {"port": 2, "serial": "KOLMEXA2", "emulator": []},
        },
        "stages": [["com_numbers"], ["com_list"], ["com_batch"], ["tty_lines"], ["watch"],
                   ["watch_json"]],
        "limit": 900,
    },
    # Four whole upgrades at once, each through a different path.
    "upgrades": {
        "uarts": {
            "uart1": {"index": 1, "emulator": ["--speed", "9600"]},
            "uart2": {"index": 2, "emulator": ["--speed", "2400"]},
        },
        "adapters": {
            "usb1": {"port": 1, "serial": "KOLMEXA1", "emulator": ["--speed", "4800"]},
            "usb2": {"port": 2, "serial": "KOLMEXA2", "emulator": ["--speed", "9600"]},
        },
        "stages": [["uart_batch", "uart_window", "ftdi_batch", "ftdi_replug"]],
        "limit": 900,
    },
    # cdc_acm through dummy_hcd: COM numbers kept by serial number; then six
    # whole upgrades at once, each gadget in its own controller: molta-batch
    # and the window at the line's pace, a far end 3 % slower, a gadget
    # unbound mid-stream and bound again, and (for molta-batch and for the
    # window) another gadget, the stranger, bound into the socket while the
    # first is out. The stranger serves both in turn; controller 6 is spare.
    # After them, a week in part (acm_soak): one molta-batch --watch while
    # the two swap gadgets are bound and pulled again and again, at every
    # point of a load, into the spare controllers too.
    # Alongside, twins: a gadget in controller 7 and the stranger given its
    # serial number in the spare one (before the swaps take the stranger),
    # the first pulled for 30 s while it is loaded: its twin must hear
    # nothing. usb_f_acm has 8 ports: the stranger doubles as the twin.
    "gadgets": {
        "uarts": {},
        "adapters": {},
        "controllers": 8,
        "gadgets": {
            "acm1": dict(GADGET, serial="KOLMEXG1", udc=0, emulator=LINE_PACE),
            "acm2": dict(GADGET, serial="KOLMEXG2", udc=1, emulator=LINE_PACE),
            # A far end 3 % slower than the line: its clock reads at 2328 bit/s.
            "acm3": dict(GADGET, serial="KOLMEXG3", udc=2, emulator=[
                "--speed", "2400", "--hear-bps", "2400", "--pace-bps", "2328", "--read-ahead", "16"]),
            "acm4": dict(GADGET, serial="KOLMEXG4", udc=3, emulator=LINE_PACE),
            "swap1": dict(GADGET, serial="KOLMEXS1", udc=4, emulator=LINE_PACE),
            "swap2": dict(GADGET, serial="KOLMEXS2", udc=5, emulator=LINE_PACE),
            "stranger": dict(GADGET, serial="KOLMEXSX", udc=None, emulator=LINE_PACE),
            # Unbound until acm_twins binds it into controller 7, its home,
            # and the stranger, given its serial number, into the spare one.
            "twin": dict(GADGET, serial="KOLMEXTW", udc=None, home=7, emulator=LINE_PACE),
        },
        "stages": [["acm_com"],
                   ["acm_batch", "acm_window", "acm_slow", "acm_replug", "acm_swap_batch",
                    "acm_swap_window", "acm_twins"],
                   ["acm_soak"]],
        "limit": 1200,
    },
    # molta-station under systemd as PID 1 (station.py): the service as the
    # package installs it, a disk of its own for its records; two gadgets,
    # the station's KOLMEX and a stranger, plugged in by the scenarios. The
    # power cuts boot the guest again (three boots in all). MOLTA holds its
    # stream to the line's 2400 bit/s whatever the device reads, so whole
    # upgrades are few: two, and three cut short.
    "station": {
        "uarts": {},
        "adapters": {},
        "controllers": 2,
        "gadgets": {
            "kolmex": dict(GADGET, serial="KOLMEXST1", udc=None, socket=0, emulator=LINE_PACE),
            "stranger": dict(GADGET, product="0xa4a8", serial="SCAN0001", udc=None, socket=1,
                             emulator=LINE_PACE),
        },
        "init": "systemd",
        "disk": 64,
        "stages": [["station_ready"], ["station_upgrade"], ["station_watchdog"], ["station_stop"],
                   ["station_cut_stream"], ["station_cut_after_ok"]],
        "limit": 1500,
    },
}
for _plan in BOOTS.values():
    _plan["scenarios"] = [n for stage in _plan["stages"] for n in stage]


class Refused(Exception):
    """The machine cannot give what the bench needs: a skip, with the reason."""


def log(*words):
    print("field:", *words, flush=True)


def wait_until(what, bound, done, step=0.05):
    """Waits for done() to hold, looking every `step` s, at most `bound` s."""
    end = time.monotonic() + bound
    while not done():
        if time.monotonic() > end:
            raise RuntimeError(f"{what}: not within {bound} s")
        time.sleep(step)


class Qmp:
    """QEMU's machine protocol on a Unix socket: commands and their events."""

    def __init__(self, path, bound):
        wait_until("QMP socket", bound, lambda: os.path.exists(path))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.events = []
        self._read(bound)  # the greeting
        self.command("qmp_capabilities")

    def _read(self, bound):
        end = time.monotonic() + bound
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("QMP: no answer")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("QMP: QEMU closed the socket")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, bound=30, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            msg = self._read(bound)
            if "event" in msg:
                self.events.append(msg)
            elif "error" in msg:
                raise RuntimeError(f"QMP {name}: {msg['error'].get('desc')}")
            elif "return" in msg:
                return msg["return"]

    def wait_event(self, name, bound, **data):
        end = time.monotonic() + bound
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name and all(e.get("data", {}).get(k) == v for k, v in data.items()):
                    del self.events[i]
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"QMP: no {name} {data} within {bound} s")
            self.events.append(self._read(left))


def adapter_device(name, adapter, port=None):
    """QEMU's FT232 as device_add takes it: in its own socket, or in `port`."""
    return {"driver": "usb-serial", "id": name, "chardev": name, "serial": adapter["serial"],
            "bus": "xhci.0", "port": str(port or adapter["port"])}


def boot(args):
    plan = BOOTS[args.name]
    build = os.path.abspath(args.build)
    source = os.path.abspath(args.source)
    here = os.path.join(source, "tests", "field")
    out = os.path.join(build, "field", "runs", args.name)
    shutil.rmtree(out, ignore_errors=True)
    for sub in ("ask", "done", "result", "log", "emu"):
        os.makedirs(os.path.join(out, sub))
    times = {}
    try:
        return run_boot(plan, args.name, build, source, here, out, times)
    except Refused as why:
        with open(os.path.join(out, "skipped"), "w") as f:
            f.write(str(why) + "\n")
        log("SKIP:", why)
        return SKIP


def run_boot(plan, name, build, source, here, out, times):
    programs = {
        "emulator": os.path.join(build, "tools", "emulator", "kolmex-emulator"),
        "batch": os.path.join(build, "src", "batch", "molta-batch"),
        "probe": os.path.join(build, "tests", "field", "field-probe"),
        "window": os.path.join(build, "tests", "field", "field-window"),
        "tty_tests": os.path.join(build, "tests", "field", "field_tty_tests"),
    }
    for what, path in programs.items():
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"{path} is not built ({what})")
    if plan.get("init") == "systemd":
        programs["station"] = os.path.join(build, "src", "station", "molta-station")
        for need in (programs["station"], "/lib/systemd/systemd", "/usr/sbin/mkfs.ext4", "/usr/bin/sqlite3"):
            if not os.path.exists(need):
                raise Refused(f"{need} is missing")
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise Refused("qemu-system-x86_64 is missing (scripts/setup-deps.sh --field installs it)")
    for need in ("/usr/bin/python3", "/lib/systemd/systemd-udevd", "/usr/bin/udevadm"):
        if not os.path.exists(need):
            raise Refused(f"{need} is missing (scripts/setup-deps.sh --field installs it)")

    t0 = time.monotonic()
    prep = subprocess.run(["bash", os.path.join(here, "prepare.sh"), os.path.join(build, "field", "cache")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    times["prepare"] = time.monotonic() - t0
    if prep.returncode == SKIP:
        raise Refused(prep.stderr.strip().splitlines()[-1])
    if prep.returncode != 0:
        raise RuntimeError("prepare.sh failed:\n" + prep.stderr)
    made = dict(line.split(": ", 1) for line in prep.stdout.splitlines() if ": " in line)
    log(f"guest prepared in {times['prepare']:.1f} s: {os.path.basename(made['kernel'])}")

    image = subprocess.run([programs["probe"], "image"], stdout=subprocess.PIPE, text=True,
                           check=True).stdout.split()
    devices = {}
    emulators = []
    qemu_proc = None
    try:
        # A gadget's emulated KOLMEX runs in the guest (guest.py starts it on
        # the gadget's port); its account goes to the same place.
        for dev, g in plan.get("gadgets", {}).items():
            devices[dev] = dict(g, kind="gadget", emulator_out=os.path.join(out, "emu", dev + ".out"),
                                emulator_err=os.path.join(out, "emu", dev + ".err"))
        # An emulated KOLMEX behind every device, its pty behind a stable link.
        for dev, d in list(plan["uarts"].items()) + list(plan["adapters"].items()):
            link = os.path.join(out, "emu", dev + ".tty")
            stdout = os.path.join(out, "emu", dev + ".out")
            with open(stdout, "w") as o, open(os.path.join(out, "emu", dev + ".err"), "w") as e:
                p = subprocess.Popen([programs["emulator"], "--verbose", "--link", link] + d["emulator"],
                                     stdout=o, stderr=e)
            emulators.append(p)
            wait_until(f"emulator of {dev}", 30, lambda: os.path.exists(link))
            devices[dev] = dict(d, link=link, emulator_out=stdout,
                                emulator_err=os.path.join(out, "emu", dev + ".err"),
                                kind="uart" if dev in plan["uarts"] else "adapter")

        only = [n for n in os.environ.get("FIELD_SCENARIOS", "").split(",") if n]
        stages = [[n for n in stage if not only or n in only] for stage in plan["stages"]]
        stages = [stage for stage in stages if stage]
        if only:
            log("only", ", ".join(n for stage in stages for n in stage))
        config = {"boot": name, "out": out, "build": build, "source": source,
                  "programs": programs, "devices": devices, "stages": stages,
                  "modules": made["modules"], "controllers": plan.get("controllers", 0),
                  "image": {"letters": int(image[0]), "crc32": image[1]},
                  "soak_rounds": int(os.environ.get("FIELD_SOAK_ROUNDS") or 10)}
        with open(os.path.join(out, "config.json"), "w") as f:
            json.dump(config, f, indent=1)

        # The guest's first process: guest.py, or systemd with the files of
        # the boot laid over the root (station.py).
        run = ",".join(["field.run=/usr/bin/python3", os.path.join(here, "guest.py"),
                        os.path.join(out, "config.json")])
        if plan.get("init") == "systemd":
            run = " ".join(station.lay_tree(config, made, out, source, build))
        cmd = [qemu, "-machine", "pc", "-m", "1536", "-smp", "2", "-display", "none",
               "-no-reboot", "-monitor", "none",
               "-kernel", made["kernel"], "-initrd", made["initrd"],
               "-append", "console=ttyS0 panic=-1 quiet field.out=" + out +
               " field.keep=" + ":".join(sorted({source, build})) + " " + run,
               "-chardev", "file,id=console,append=on,path=" + os.path.join(out, "console.log"),
               "-serial", "chardev:console",
               "-qmp", "unix:" + os.path.join(out, "qmp.sock") + ",server=on,wait=off",
               "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
               "-virtfs", f"local,path={out},mount_tag=out,security_model=none",
               "-device", "qemu-xhci,id=xhci"]
        # A disk of the boot's own, the same one at every boot of the run.
        if plan.get("disk"):
            disk = os.path.join(out, "disk.img")
            with open(disk, "wb") as f:
                f.truncate(plan["disk"] << 20)
            cmd += ["-drive", f"file={disk},format=raw,if=virtio"]
        for dev, d in plan["uarts"].items():
            cmd += ["-chardev", f"serial,id={dev},path={devices[dev]['link']}",
                    "-device", f"isa-serial,chardev={dev},index={d['index']}"]
        for dev, d in plan["adapters"].items():
            cmd += ["-chardev", f"serial,id={dev},path={devices[dev]['link']}",
                    "-device", "usb-serial," + ",".join(
                        f"{k}={v}" for k, v in adapter_device(dev, d).items() if k != "driver")]
        with open(os.path.join(out, "qemu.cmd"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        t1 = time.monotonic()
        # The guest may ask to be killed (a power cut): then it boots again.
        for rnd in itertools.count(1):
            with open(os.path.join(out, "round"), "w") as f:
                f.write(f"{rnd}\n")
            qemu_proc = subprocess.Popen(cmd, stdout=open(os.path.join(out, "qemu.log"), "a"),
                                         stderr=subprocess.STDOUT)
            qmp = Qmp(os.path.join(out, "qmp.sock"), 60)
            log(f"booting ({len(devices)} serial devices), at most {plan['limit']} s in all")
            if serve(qmp, qemu_proc, plan, out, t1, times) != "killed":
                break
            os.remove(os.path.join(out, "qmp.sock"))
            log(f"the guest killed at its request: boot {rnd + 1}")
    finally:
        if qemu_proc and qemu_proc.poll() is None:
            qemu_proc.terminate()
            try:
                qemu_proc.wait(30)
            except subprocess.TimeoutExpired:
                qemu_proc.kill()
        for p in emulators:
            p.terminate()
        for p in emulators:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    times["guest"] = time.monotonic() - t1
    with open(os.path.join(out, "times.json"), "w") as f:
        json.dump(times, f)
    finished = os.path.exists(os.path.join(out, "finished"))
    for s in plan["scenarios"]:
        r = read_result(out, s)
        log(f"  {s}: {r['status'] if r else 'no result'}" +
            (f" in {r['seconds']:.0f} s" if r else ""))
    log(f"prepare {times['prepare']:.1f} s, boot {times.get('boot', float('nan')):.1f} s, "
        f"guest in all {times['guest']:.0f} s")
    if not finished:
        log("the guest did not run to its end; the console's last lines:")
        print(tail(os.path.join(out, "console.log"), 40))
        print(tail(os.path.join(out, "guest.log"), 40))
        return 1
    return 0


def serve(qmp, qemu_proc, plan, out, t1, times):
    """Carries out the guest's requests until it powers off (or the limit)."""
    end = t1 + plan["limit"]
    handled = set()
    ask = os.path.join(out, "ask")
    while qemu_proc.poll() is None:
        if "boot" not in times and os.path.exists(os.path.join(out, "up")):
            times["boot"] = time.monotonic() - t1
            log(f"guest up after {times['boot']:.1f} s")
        if time.monotonic() > end:
            log(f"the guest is still running after {plan['limit']} s: stopped")
            return
        for req in sorted(os.listdir(ask)):
            if not req.endswith(".json") or req in handled or os.path.exists(os.path.join(out, "done", req)):
                continue
            handled.add(req)
            with open(os.path.join(ask, req)) as f:
                r = json.load(f)
            if r["do"] == "kill":  # a power cut: QEMU killed, the guest gets no answer
                qemu_proc.kill()
                qemu_proc.wait()
                log(f"guest asked {r}: killed")
                open(os.path.join(out, "done", req), "w").close()
                return "killed"
            try:
                did = carry_out(qmp, plan, r)
                answer = {"ok": True, "did": did}
            except Exception as e:  # told to the guest, which fails its scenario
                answer = {"ok": False, "error": str(e)}
            log(f"guest asked {r}: {answer}")
            tmp = os.path.join(out, "done", req + ".part")
            with open(tmp, "w") as f:
                json.dump(answer, f)
            os.rename(tmp, os.path.join(out, "done", req))
        try:
            qemu_proc.wait(0.1)
        except subprocess.TimeoutExpired:
            pass


def carry_out(qmp, plan, r):
    dev = r["device"]
    adapter = plan["adapters"][dev]
    done = []
    if r["do"] in ("unplug", "replug"):
        qmp.command("device_del", id=dev)
        qmp.wait_event("DEVICE_DELETED", 30, device=dev)
        done.append(f"pulled at {time.time():.3f}")
    if r["do"] == "replug":
        # The scenario's own pause between pulling and plugging back.
        time.sleep(float(r.get("after", 3)))
    if r["do"] in ("plug", "replug"):
        port = r.get("port", adapter["port"])
        qmp.command("device_add", **adapter_device(dev, adapter, port))
        done.append(f"plugged into socket {port} at {time.time():.3f}")
    return ", ".join(done)


def tail(path, n):
    try:
        with open(path, errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return f"({path}: none)"
    return f"--- {path} (last {min(n, len(lines))} lines)\n" + "".join(lines[-n:])


def read_result(out, scenario):
    try:
        with open(os.path.join(out, "result", scenario + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def result(args):
    out = os.path.join(os.path.abspath(args.build), "field", "runs", args.name)
    skipped = os.path.join(out, "skipped")
    if os.path.exists(skipped):
        print("SKIP: the bench could not run:", open(skipped).read().strip())
        return SKIP
    r = read_result(out, args.scenario)
    print(tail(os.path.join(out, "log", args.scenario + ".log"), 400))
    if r is None:
        print(f"FAIL: boot {args.name} left no result for {args.scenario}")
        print(tail(os.path.join(out, "guest.log"), 60))
        print(tail(os.path.join(out, "console.log"), 60))
        return 1
    print(f"{r['status'].upper()} in {r['seconds']:.1f} s" + (f": {r['reason']}" if r.get("reason") else ""))
    if r.get("note"):
        print(r["note"])
    if r["status"] != "pass":
        print(f"(the run's folder, with the guest's console and every log: {out})")
    return 0 if r["status"] == "pass" else 1


def summary(args):
    """What `make field` prints last: every boot's times and scenarios."""
    for name, plan in BOOTS.items():
        out = os.path.join(os.path.abspath(args.build), "field", "runs", name)
        if os.path.exists(os.path.join(out, "skipped")):
            print(f"{name}: skipped: {open(os.path.join(out, 'skipped')).read().strip()}")
            continue
        try:
            t = json.load(open(os.path.join(out, "times.json")))
        except (OSError, ValueError):
            print(f"{name}: no run")
            continue
        print(f"{name}: prepare {t['prepare']:.1f} s, boot {t.get('boot', float('nan')):.1f} s, "
              f"guest {t['guest']:.0f} s")
        for s in plan["scenarios"]:
            r = read_result(out, s)
            print(f"  {s:15} " + (f"{r['status']:4} {r['seconds']:6.1f} s" if r else "no result") +
                  (f"  {r['reason']}" if r and r.get("reason") else "") +
                  (f"  [{r['note']}]" if r and r.get("note") else ""))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    b = sub.add_parser("boot")
    b.add_argument("name", choices=sorted(BOOTS))
    b.add_argument("--build", required=True)
    b.add_argument("--source", required=True)
    r = sub.add_parser("result")
    r.add_argument("name", choices=sorted(BOOTS))
    r.add_argument("scenario")
    r.add_argument("--build", required=True)
    m = sub.add_parser("summary")
    m.add_argument("--build", required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # ctest's timeout: clean up QEMU
    return {"boot": boot, "result": result, "summary": summary}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
