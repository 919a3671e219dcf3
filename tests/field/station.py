#!/usr/bin/python3
"""The field bench's station boot: molta-station under systemd as PID 1.

The guest boots Debian's own systemd over this machine's root (read-only;
/etc, /usr and /var made writable for the boot by overlays in /run), with
a target of the bench's own, a volatile journal and a virtual disk of the
bench's own (ext4) at /var/lib/molta: a power cut is the host killing QEMU,
and the next boot mounts the same disk. The service is installed as the
package installs it: its unit in /run/systemd/system, its sysusers file in
/run/sysusers.d (applied by systemd-sysusers at boot, as after the
package's installation), molta-station at /usr/bin; enabled into the
bench's target as `systemctl enable` would. The bench's own drop-in only
shortens the watchdog and the stop's timeout (see OVERRIDE).

    Host side (field.py imports it): lay_tree() writes the files laid over
    the guest's root and says how the kernel is to start.
    Guest side: `station.py CONFIG` is the bench's driver, a service of the
    bench's target (field-bench.service); it runs the station scenarios,
    round after round: a scenario that cuts the power asks the host to kill
    the guest and ends its checks in the next round (the next boot).

Standard library only.
"""
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

# The station's own devices (field.py's BOOTS): the KOLMEX gadget in
# controller 0 matches every rule of the configuration; the stranger in
# controller 1 (another product, another serial number) matches none.
CONFIGURATION = """\
# The field bench's station: its KOLMEX socket (dummy_hcd's first
# controller), the gadget's model and its serial numbers.
socket = platform-dummy_hcd.0-usb-*
model  = 0525:a4a7
serial = KOLMEXST*
"""
# What the bench shortens, so that the watchdog's scenario takes seconds:
# the watchdog (the package's own is 30 s).
OVERRIDE = """\
[Service]
WatchdogSec=4
"""
KILLED = "killed"  # a power-cut scenario's first half: the host kills the guest


def lay_tree(config, made, out, source, build):
    """Writes OUT/tree (laid over the guest's root by the initramfs); returns
    the kernel command line's words for a systemd boot."""
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    kver = os.path.basename(made["kernel"])[len("vmlinuz-"):]

    def put(path, content, mode=0o644):
        path = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)

    def copy(src, path, mode=0o644):
        path = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(src, path)
        os.chmod(path, mode)

    # The guest kernel's modules where its udev and modprobe look for them.
    os.makedirs(os.path.join(tree, "usr/lib/modules"))
    os.symlink(os.path.join(made["modules"], "lib", "modules", kver), os.path.join(tree, "usr/lib/modules", kver))
    # The package's files, where it installs them (the runtime places for
    # the unit and the sysusers file, as the root is not ours).
    units = "run/systemd/system"
    copy(config["programs"]["station"], "usr/bin/molta-station", 0o755)
    copy(os.path.join(source, "packaging", "molta-station.service"), f"{units}/molta-station.service")
    copy(os.path.join(source, "packaging", "molta-station.sysusers"), "run/sysusers.d/molta-station.conf")
    catalog = os.path.join(source, "packaging", "molta-station.catalog")
    if os.path.exists(catalog):
        copy(catalog, "usr/lib/systemd/catalog/molta-station.catalog")
    put("etc/molta/station.conf", CONFIGURATION)
    os.makedirs(os.path.join(tree, units, "field.target.wants"))
    os.symlink("../molta-station.service", os.path.join(tree, units, "field.target.wants", "molta-station.service"))
    put(f"{units}/molta-station.service.d/field-bench.conf", OVERRIDE)

    # The bench's own: the disk, the journal, the target and its driver.
    # The disk waited for as long as a busy machine may need to show it.
    put("etc/fstab", "/dev/vda /var/lib/molta ext4 defaults,x-systemd.makefs,x-systemd.device-timeout=600 0 2\n")
    # A boot that fails (emergency mode) powers off at once, its journal
    # kept, rather than waiting at a shell for the bench's time limit.
    put(f"{units}/emergency.service.d/field-bench.conf", f"""\
[Service]
ExecStart=
ExecStart=/bin/sh -c 'journalctl -b --no-pager > {out}/journal-emergency.txt; echo o > /proc/sysrq-trigger'
""")
    put("run/systemd/journald.conf.d/field-bench.conf", "[Journal]\nStorage=volatile\n")
    # The users the package's sysusers file makes, at every boot (a fresh
    # /etc each time), as its installation does once.
    put(f"{units}/systemd-sysusers.service.d/field-bench.conf", "[Unit]\nConditionNeedsUpdate=\n")
    put(f"{units}/field.target", """\
[Unit]
Description=The field bench's station boot
Requires=sysinit.target
Wants=field-bench.service field-disk.service
After=sysinit.target
AllowIsolate=yes
""")
    # What the disk holds as the boot finds it, before the station touches
    # it; then the disk made the package's folder, as its postinst makes it.
    put(f"{units}/field-disk.service", f"""\
[Unit]
Description=The field bench's disk at /var/lib/molta: a copy as the boot found it
DefaultDependencies=no
RequiresMountsFor=/var/lib/molta
Before=molta-station.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'd={out}/disk/round-$(cat {out}/round) && mkdir -p $d && cp -r /var/lib/molta/. $d/'
ExecStart=/usr/bin/install -d -m 2775 -o root -g dialout /var/lib/molta
""")
    put(f"{units}/field-bench.service", f"""\
[Unit]
Description=The field bench's driver of the station scenarios
After=systemd-udevd.service field-disk.service

[Service]
Type=exec
Environment=PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8
ExecStart=/usr/bin/python3 {os.path.join(source, "tests", "field", "station.py")} {os.path.join(out, "config.json")}
StandardOutput=journal+console
StandardError=journal+console
""")
    return ["field.run=/lib/systemd/systemd", "field.overlay=/etc:/usr:/var", "field.tree=" + tree,
            "systemd.unit=field.target", "systemd.show_status=1"]


# ---------------------------------------------------------------- the guest's side

def main():
    import guest as g  # reads the config named on the command line
    from guest import Fail

    state_path = os.path.join(g.OUT, "station-state.json")
    rnd = int(g.text(os.path.join(g.OUT, "round")).strip() or 1)
    state = json.load(open(state_path)) if os.path.exists(state_path) else {"done": [], "pending": None}

    def save():
        tmp = state_path + ".part"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.rename(tmp, state_path)

    def sh(*cmd, bound=g.EVENT):
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=bound).stdout

    def show(*props):
        """systemctl show's properties of the service, as a dict."""
        got = sh("systemctl", "show", "molta-station.service", "-p", ",".join(props))
        return dict(l.split("=", 1) for l in got.splitlines() if "=" in l)

    def active(s, bound=g.EVENT):
        """Waits for the service to be running and ready; its properties."""
        return s.wait("molta-station active", bound,
                      lambda: (lambda p: p if p.get("ActiveState") == "active" and p.get("SubState") == "running"
                               else None)(show("ActiveState", "SubState", "StatusText", "MainPID", "NRestarts")))

    def rows(s, where="/var/lib/molta/station.db"):
        """The database's rows (sqlite3's JSON), oldest first."""
        if not os.path.exists(where):
            return []
        # The station's own database read as the station's user, so that a
        # log or shared memory file SQLite makes for the read is the station's.
        who = ["runuser", "-u", "_molta", "--"] if where.startswith("/var/lib/molta/") else []
        p = subprocess.run(who + ["sqlite3", "-json", where, "SELECT * FROM upgrades ORDER BY id"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=g.EVENT)
        if p.returncode != 0:
            raise Fail(f"sqlite3 on {where}: {p.stdout.strip()}")
        return json.loads(p.stdout or "[]")

    def journal(*match):
        """The service's journal entries matching FIELD=VALUE words, as dicts."""
        got = sh("journalctl", "-o", "json", "--no-pager", *match)
        return [json.loads(l) for l in got.splitlines() if l.startswith("{")]

    def read_chars(d):
        """How many characters the emulated device behind gadget `d` has read in all."""
        pid = EMULATOR[d]
        io = g.text(f"/proc/{pid}/io")
        m = re.search(r"rchar: (\d+)", io)
        return int(m[1]) if m else 0

    def mid_stream(s, d, fraction=0.1):
        """Waits until the device has heard `fraction` of the image since now."""
        start = read_chars(d)
        want = start + int(fraction * g.cfg["image"]["letters"])
        s.wait(f"{d}'s device to hear {fraction:.0%} of the image", g.STREAMING,
               lambda: read_chars(d) >= want, step=0.2)
        s.say(f"{d}'s device has read {read_chars(d) - start} characters")

    def ended_ok(s, serial, before, bound=g.UPGRADE):
        """Waits for a row more than `before` of serial `serial` that ended 'ok'."""
        got = s.wait(f"an 'ok' row for {serial}", bound,
                     lambda: [r for r in rows(s)[before:] if r["serial"] == serial and r["result"] == "ok"],
                     step=0.5)[-1]
        s.ok_at = time.monotonic() - s.t0
        return got

    def bind(s, d):
        g.bind(s, d, g.DEV[d]["socket"])

    def streaming(s, d):
        """An upgrade of gadget `d` under way (the one there is, or the gadget
        plugged in anew): its row."""
        serial = g.DEV[d]["serial"]
        running = [r for r in rows(s) if r["serial"] == serial and r["result"] == "running"]
        if not (running and g.UDC[d] is not None):
            if g.UDC[d] is not None:
                g.unbind(s, d)
            bind(s, d)
        got = s.wait(f"an upgrade of {serial} under way", g.STREAMING,
                     lambda: [r for r in rows(s) if r["serial"] == serial and r["result"] == "running"],
                     step=0.5)[-1]
        s.say("under way:", got)
        return got

    # ------------------------------------------------------------ scenarios

    def station_ready(s):
        """Started at boot: ready, its status, as its own user, the disk mounted."""
        p = active(s)
        s.say("systemctl show:", p)
        status = p.get("StatusText", "")
        if not status:
            raise Fail("the service is active but tells no status")
        s.note(f"StatusText={status!r}")
        pid = p["MainPID"]
        user = sh("ps", "-o", "user=,group=,supgrp=", "-p", pid).strip()
        s.say("runs as:", user)
        if user.split()[0] != "_molta" or "dialout" not in user:
            raise Fail(f"molta-station runs as {user!r}, not as _molta in dialout")
        s.run("systemctl", "status", "--no-pager", "molta-station.service")
        s.run("findmnt", "/var/lib/molta")
        if sh("findmnt", "-n", "-o", "SOURCE", "/var/lib/molta").strip() != "/dev/vda":
            raise Fail("/var/lib/molta is not the bench's disk")
        # The page, on the loopback address through the unit's confinement;
        # a foreign Host refused.
        page = "http://127.0.0.1:9741"
        with urllib.request.urlopen(page + "/data", timeout=10) as r:
            data = json.loads(r.read())
        s.say("the page's data:", data)
        if "sockets" not in data or "today" not in data:
            raise Fail(f"the page's data is not the board: {data!r}")
        try:
            urllib.request.urlopen(urllib.request.Request(
                page + "/", headers={"Host": "rebound.example:9741"}), timeout=10)
            raise Fail("the page answered a foreign Host")
        except urllib.error.HTTPError as e:
            if e.code != 403:
                raise Fail(f"a foreign Host got {e.code}, not 403")

    def station_upgrade(s):
        """The station's gadget loaded and recorded; the stranger hears nothing."""
        active(s)
        before = len(rows(s))
        heard = read_chars("stranger")
        bind(s, "stranger")
        bind(s, "kolmex")
        serial = g.DEV["kolmex"]["serial"]
        row = ended_ok(s, serial, before)
        s.say("row:", row)
        g.check_image(s, "kolmex", IMAGES["kolmex"])
        IMAGES["kolmex"] += 1
        wrong = []
        want = {"vendor": "0525", "product": "a4a7", "serial": serial,
                "image_crc32": g.cfg["image"]["crc32"]}
        for k, v in want.items():
            if str(row.get(k, "")).lower().removeprefix("0x") != v.lower().removeprefix("0x"):
                wrong.append(f"{k} is {row.get(k)!r}, expected {v!r}")
        if not row.get("ended") or "platform-dummy_hcd.0-usb-" not in (row.get("socket") or ""):
            wrong.append(f"ended {row.get('ended')!r}, socket {row.get('socket')!r}")
        entries = s.wait(f"a journal entry with MOLTA_SERIAL={serial}", g.EVENT,
                         lambda: [e for e in journal(f"MOLTA_SERIAL={serial}") if e.get("MOLTA_RESULT") == "ok"])
        e = entries[-1]
        s.say("journal:", {k: v for k, v in e.items() if k.startswith(("MOLTA_", "MESSAGE"))})
        if not e.get("MESSAGE_ID") or e.get("_SYSTEMD_UNIT") != "molta-station.service":
            wrong.append(f"the journal entry has MESSAGE_ID {e.get('MESSAGE_ID')!r}, unit {e.get('_SYSTEMD_UNIT')!r}")
        if "Upgrade OK" not in sh("journalctl", "-u", "molta-station.service", "--no-pager", "-o", "cat"):
            wrong.append("no \"Upgrade OK\" in the service's journal")
        # The stranger: never opened, not even to look (its device would hear
        # MOLTA's reset and hunt): its emulator read nothing from its port,
        # and tells at the hang-up that its line carried nothing.
        if read_chars("stranger") != heard:
            wrong.append(f"the stranger's device read {read_chars('stranger') - heard} characters")
        mark = len(g.lines(g.DEV["stranger"]["emulator_err"]))
        g.unbind(s, "stranger")
        told = s.wait("the stranger's emulator to tell what it heard", g.EVENT,
                      lambda: [m for l in g.lines(g.DEV["stranger"]["emulator_err"], mark)
                               for m in [g.HEARD.search(l)] if m])
        s.say(f"the stranger heard {told[0][0]}")
        if int(told[0][1]) != 0:
            wrong.append(f"the stranger's device heard {told[0][1]} characters")
        s.note(f"status now {show('StatusText')['StatusText']!r}")
        if wrong:
            raise Fail("; ".join(wrong))

    def station_watchdog(s):
        """The loop stopped: the watchdog restarts it, the upgrade under way is
        recorded as interrupted and the device is loaded again."""
        p = active(s)
        cut = streaming(s, "kolmex")
        mid_stream(s, "kolmex")
        s.run("kill", "-STOP", p["MainPID"])
        stopped_at = time.monotonic()
        q = s.wait("a new main process", g.EVENT,
                   lambda: (lambda q: q if q.get("MainPID") not in ("0", p["MainPID"]) else None)(
                       show("MainPID", "NRestarts", "Result")))
        s.note(f"restarted {time.monotonic() - stopped_at:.1f} s after SIGSTOP (WatchdogSec 4)")
        s.say("after:", q)
        if int(q["NRestarts"]) <= int(p["NRestarts"]):
            raise Fail(f"NRestarts {p['NRestarts']} -> {q['NRestarts']}")
        active(s)
        # Loaded again: a new upgrade under way, its device hearing it.
        again = s.wait("a new upgrade of the device under way", g.STREAMING,
                       lambda: [r for r in rows(s) if r["id"] > cut["id"] and r["serial"] == cut["serial"]])
        mid_stream(s, "kolmex", 0.02)
        now = {r["id"]: r for r in rows(s)}
        s.say("rows:", now[cut["id"]], again)
        if now[cut["id"]]["result"] != "interrupted":
            raise Fail(f"the upgrade under way is recorded as {now[cut['id']]['result']!r}, not 'interrupted'")
        if "watchdog" not in sh("journalctl", "-u", "molta-station.service", "--no-pager", "-o", "cat").lower():
            raise Fail("systemd's journal tells of no watchdog timeout")

    def station_stop(s):
        """systemctl stop mid-stream: within its timeout, the port free, recorded 'stopped'."""
        active(s)
        cut = streaming(s, "kolmex")
        node = g.acm_node("kolmex")
        mid_stream(s, "kolmex", 0.02)
        # systemctl show tells it as "30s" or "1min 30s".
        bound = sum(int(n) * (60 if unit == "min" else 1) for n, unit in
                    re.findall(r"(\d+)(min|s)\b", show("TimeoutStopUSec")["TimeoutStopUSec"])) or None
        t0 = time.monotonic()
        p = s.run("systemctl", "stop", "molta-station.service", bound=120)
        took = time.monotonic() - t0
        q = show("ActiveState", "Result", "TimeoutStopUSec")
        s.note(f"stopped in {took:.1f} s (TimeoutStopSec {q['TimeoutStopUSec']}), result {q['Result']}")
        wrong = []
        if p.returncode != 0 or q["ActiveState"] != "inactive" or q["Result"] != "success":
            wrong.append(f"stop: exit status {p.returncode}, {q}")
        if bound and took >= bound:
            wrong.append(f"the stop took {took:.1f} s, its timeout is {bound} s")
        holders = [pid for pid in os.listdir("/proc") if pid.isdigit() and any(
            os.path.realpath(os.path.join("/proc", pid, "fd", fd)) == node
            for fd in (os.listdir(f"/proc/{pid}/fd") if os.access(f"/proc/{pid}/fd", os.R_OK) else []))]
        if holders:
            wrong.append(f"{node} is still held by {holders}")
        else:
            fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # free: it opens
            os.close(fd)
        mine = [r for r in rows(s) if r["id"] >= cut["id"] and r["serial"] == cut["serial"]]
        s.say("rows:", mine)
        if [r["result"] for r in mine] != ["stopped"]:
            wrong.append(f"recorded {[r['result'] for r in mine]}, expected ['stopped']")
        # Started again with the gadget plugged in: it loads it at once.
        s.run("systemctl", "start", "molta-station.service", bound=120)
        if wrong:
            raise Fail("; ".join(wrong))

    def snapshot_rows(s):
        """The rows of the database as this boot found it (field-disk.service's copy)."""
        where = os.path.join(g.OUT, "disk", f"round-{rnd}")
        if not os.path.exists(os.path.join(where, "station.db")):
            raise Fail(f"no database on the disk at this boot ({sorted(os.listdir(where))})")
        # Read on the guest's own tmpfs: SQLite's shared memory (-shm) wants
        # a file system that maps it, which 9p is not. The -shm is SQLite's
        # to make again from the database and its log.
        db = f"/tmp/round-{rnd}/station.db"
        os.makedirs(os.path.dirname(db), exist_ok=True)
        for name in ("station.db", "station.db-wal"):
            if os.path.exists(os.path.join(where, name)):
                shutil.copyfile(os.path.join(where, name), f"/tmp/round-{rnd}/{name}")
        s.say("on the disk:", sorted(os.listdir(where)))
        check = subprocess.run(["sqlite3", db, "PRAGMA integrity_check"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=g.EVENT).stdout.strip()
        s.say("integrity_check:", check)
        if check != "ok":
            raise Fail(f"PRAGMA integrity_check after the power cut: {check}")
        return rows(s, db)

    def after_cut(s, data):
        """The disk as the next boot finds it: sound, every upgrade that had ended in it."""
        found = {r["id"]: r for r in snapshot_rows(s)}
        lost = [r for r in data["ended"] if found.get(r["id"]) != r]
        s.note(f"{len(data['ended'])} ended upgrades before the cut, {len(found)} rows after it")
        if lost:
            raise Fail(f"ended upgrades lost or changed by the power cut: {lost}")
        return found

    def station_cut_stream(s, data=None):
        """The guest killed mid-stream; the next boot's disk is sound and whole."""
        if data is None:
            active(s)
            keep_journal()  # what the cut loses is the scenario's own
            streaming(s, "kolmex")
            mid_stream(s, "kolmex", 0.05)
            return {"ended": [r for r in rows(s) if r["ended"]]}
        found = after_cut(s, data)
        running = [r for r in found.values() if r["result"] == "running"]
        s.say("under way at the cut:", running)
        # The service, started since, calls it interrupted.
        active(s)
        now = {r["id"]: r for r in rows(s)}
        if any(now[r["id"]]["result"] != "interrupted" for r in running):
            raise Fail(f"the upgrade cut short is {[now[r['id']] for r in running]}, not interrupted")

    def station_cut_after_ok(s, data=None):
        """The guest killed just after an "Upgrade OK": the next boot has its row."""
        if data is None:
            active(s)
            keep_journal()
            before = len(rows(s))
            bind(s, "kolmex")
            ended_ok(s, g.DEV["kolmex"]["serial"], before)
            ended = [r for r in rows(s) if r["ended"]]
            s.note(f"the power cut {time.monotonic() - s.t0 - s.ok_at:.2f} s after the 'ok' row was seen")
            return {"ended": ended}
        after_cut(s, data)

    def keep_journal():
        """This boot's journal, kept in the run's folder (the guest's own is volatile)."""
        with open(os.path.join(g.OUT, f"journal-{rnd}.txt"), "w") as f:
            subprocess.run(["journalctl", "-b", "--no-pager", "-o", "short-monotonic"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=g.EVENT)

    scenarios = {f.__name__: f for f in (station_ready, station_upgrade, station_watchdog, station_stop,
                                         station_cut_stream, station_cut_after_ok)}

    def result(s, outcome):
        outcome["seconds"] = time.monotonic() - s.t0 + state.get("spent", {}).get(s.name, 0)
        if s.notes:
            outcome["note"] = "; ".join(s.notes)
        s.say(outcome)
        g.glog("end", s.name, outcome)
        tmp = os.path.join(g.OUT, "result", s.name + ".json.part")
        with open(tmp, "w") as f:
            json.dump(outcome, f)
        os.rename(tmp, os.path.join(g.OUT, "result", s.name + ".json"))

    def run(name, data=None):
        s = g.Scenario(name)
        if data is not None:  # its second half: its log goes on
            s.log = open(os.path.join(g.OUT, "log", name + ".log"), "a", buffering=1)
            s.say(f"round {rnd}: the guest booted again after the power cut")
            s.notes = list(state.get("notes", {}).get(name, []))
        g.glog("start", name, f"round {rnd}")
        try:
            got = scenarios[name](s, *([data] if data is not None else []))
            if got is not None and data is None:
                state["pending"] = {"name": name, "data": got}
                state.setdefault("spent", {})[name] = time.monotonic() - s.t0
                state.setdefault("notes", {})[name] = s.notes
                state["done"].append(name)
                save()
                s.say("asking the host to cut the power")
                s.ask("kill", "guest")
                raise Fail("the host did not cut the power")
            outcome = {"status": "pass"}
        except Fail as e:
            outcome = {"status": "fail", "reason": str(e)}
        except Exception as e:
            import traceback
            s.say(traceback.format_exc())
            outcome = {"status": "fail", "reason": f"{type(e).__name__}: {e}"}
        result(s, outcome)

    # The asks of earlier boots stay in their folder: this boot's come after.
    g._asks = itertools.count(len(os.listdir(os.path.join(g.OUT, "ask"))) + 1)
    os.environ.update(XDG_RUNTIME_DIR="/run/user/0", QT_QPA_PLATFORM="offscreen")
    open(os.path.join(g.OUT, "up"), "w").close()
    g.glog(f"round {rnd} up under systemd:", os.uname().release)
    try:
        g.settle(g.Scenario(f"round-{rnd}.settle"))
        g.make_gadgets()
        # make_gadgets starts the emulators in the gadgets' order.
        for p, d in zip(g.GADGET_EMULATORS, sorted(g.UDC)):
            EMULATOR[d] = p.pid
        pending, state["pending"] = state["pending"], None
        save()
        if pending:
            run(pending["name"], pending["data"])
        for stage in g.cfg["stages"]:
            for name in stage:
                if name not in state["done"]:
                    state["done"].append(name)
                    save()
                    run(name)
        open(os.path.join(g.OUT, "finished"), "w").close()
    except Exception:
        import traceback
        g.glog(traceback.format_exc())
    finally:
        keep_journal()
        g.stop_gadget_emulators()
        g.glog("powering off")
        g._guest_log.flush()
        os.sync()
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("o")


EMULATOR = {}
IMAGES = {"kolmex": 0}

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
