#!/usr/bin/env python3
"""The station's page in a real browser: Debian's Chromium, headless,
driven through chromedriver (WebDriver over HTTP, from urllib).

A station of three sockets (page_rig): the first loads an emulated device,
its tile showing a rising per cent, then "Upgrade OK" soon after the device
has its image; the second's device never answers and its tile shows the
failure; the third stays empty. Then the station is killed and started
again: the page says it has lost the station, and comes back by itself.

  page_browser.py --rig PATH [--screenshot PNG]

With --screenshot it only takes the docs' picture of the page. Exit 77
(skipped, the reason printed) without chromium or chromedriver, or when
they cannot start here (a chroot without /dev/shm, say).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, test, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"waited {seconds} s for {what}")


class Rig:
    """page_rig, its stdout lines kept as they come."""

    def __init__(self, path, port, database, picture=False):
        args = [path, str(port), database] + (["screenshot"] if picture else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.lines = []
        self.root = None
        threading.Thread(target=self._read, daemon=True).start()
        wait_for("the station's page", lambda: any(l.startswith("page ") for l in self.lines), 30)

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("root "):
                self.root = line[5:]
            self.lines.append(line)

    def ms(self, prefix):
        for line in self.lines:
            if line.startswith(prefix):
                return int(line.split()[-1])
        return None

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        if self.root and self.root.startswith("/tmp/molta-root-"):
            shutil.rmtree(self.root, ignore_errors=True)


class Browser:
    """Chromium through chromedriver's WebDriver endpoint."""

    def __init__(self, profile):
        self.driver = None
        chromium = shutil.which("chromium")
        chromedriver = shutil.which("chromedriver")
        if not chromium or not chromedriver:
            raise SkipTest("chromium or chromedriver is missing (Debian's chromium and "
                           "chromium-driver; scripts/setup-deps.sh)")
        port = free_port()
        self.log = open(os.path.join(profile, "chromedriver.log"), "w+")
        self.driver = subprocess.Popen([chromedriver, f"--port={port}"], stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.url = f"http://127.0.0.1:{port}"
        try:
            wait_for("chromedriver", lambda: self._ready(), 20)
        except AssertionError:
            raise SkipTest("chromedriver does not start here")
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--user-data-dir=" + os.path.join(profile, "p"),
                "--no-first-run", "--disable-extensions", "--disable-background-networking"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses root otherwise
        try:
            got = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": chromium, "args": args}}}}, timeout=60)
        except (urllib.error.URLError, OSError, RuntimeError) as e:
            raise SkipTest(f"chromium cannot start here: {str(e)[:300]}")
        self.session = got["sessionId"]

    def _ready(self):
        try:
            return self.call("GET", "/status", timeout=2).get("ready")
        except (urllib.error.URLError, OSError, RuntimeError):
            return False

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(e.read().decode(errors="replace"))

    def go(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def run(self, script):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": []})

    def screenshot(self, path):
        png = self.call("GET", f"/session/{self.session}/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        if self.driver:
            try:
                self.call("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.driver.terminate()
            self.driver.wait()


class SkipTest(Exception):
    pass


# What the page shows, read from its DOM.
LOOK = """
return {
  link: document.getElementById('link').textContent,
  said: document.getElementById('said').textContent,
  ok: document.getElementById('ok').textContent,
  tiles: [...document.querySelectorAll('#sockets li')].map(li => ({
    socket: li.dataset.socket, state: li.dataset.state, text: li.innerText,
    percent: (li.querySelector('progress') || {}).value})),
};
"""


def by_socket(look, n):
    for t in look["tiles"]:
        if t["socket"] == f"pci-0000:00:14.0-usb-0:{n}:1.0-port0":
            return t
    return None


def check(rig_path, browser, work):
    port = free_port()
    db = os.path.join(work, "station.db")
    started = time.monotonic()
    rig = Rig(rig_path, port, db)
    try:
        browser.go(f"http://127.0.0.1:{port}/")
        percents, done_at, failed, said = [], None, None, set()
        end = time.monotonic() + 60
        while time.monotonic() < end and (done_at is None or failed is None):
            look = browser.run(LOOK)
            one, two, three = (by_socket(look, n) for n in (1, 2, 3))
            said.add(look["said"])
            assert len(look["tiles"]) == 3, look  # the glob's socket has seen nothing
            assert three and three["state"] == "empty", three
            assert "No device" in three["text"], three
            if one and one["state"] == "loading" and one["percent"] is not None:
                if not percents or percents[-1] != one["percent"]:
                    percents.append(one["percent"])
            if one and one["state"] == "done" and done_at is None:
                done_at = time.time()
                assert "Upgrade OK" in one["text"] and "COM1" in one["text"], one
                assert "KOLMEX0001" in one["text"], one
            if two and two["state"] == "failed" and failed is None:
                failed = two
            time.sleep(0.05)
        assert done_at is not None, "the loading tile never showed Upgrade OK"
        assert failed is not None, "the failing tile never showed the failure"
        print(f"per cent seen rising on the page: {percents}")
        assert len(percents) >= 3 and percents == sorted(percents), percents
        image, ended = rig.ms("image "), rig.ms("done /dev/ttyUSB0 ok ")
        assert image is not None and ended is not None, rig.lines
        delay = done_at - ended / 1000
        print(f"\"Upgrade OK\" on the page {delay:.3f} s after the station's upgrade ended "
              f"(the engine's own end {(ended - image) / 1000:.3f} s after the device had its "
              f"whole image)")
        assert delay < 2.0, delay  # within a second as a rule; generous under load
        print(f"failed tile: {failed['text']!r}")
        # The live region tells each change of state, not each per cent.
        print(f"the live region said: {sorted(said)}")
        assert any("COM1: Upgrade OK" in t for t in said), said
        assert not any("%" in t for t in said), said
        assert "timed out" in failed["text"] and "COM2" in failed["text"], failed
        ok_before = int(browser.run(LOOK)["ok"])
    finally:
        rig.kill()
    look = wait_for("the page to say the station is gone",
                    lambda: (lambda l: l if "does not answer" in l["link"] else None)(
                        browser.run(LOOK)), 15)
    print(f"station killed: the page says {look['link']!r}")
    restarted = time.monotonic()
    rig = Rig(rig_path, port, db)
    try:
        wait_for("the page to come back and count the next upgrade",
                 lambda: (lambda l: l["link"] == "live" and int(l["ok"]) > ok_before)(
                     browser.run(LOOK)), 40)
        print(f"the page came back by itself {time.monotonic() - restarted:.1f} s after the "
              f"station restarted; the whole test {time.monotonic() - started:.1f} s")
    finally:
        rig.kill()


def picture(rig_path, browser, work, out):
    port = free_port()
    rig = Rig(rig_path, port, os.path.join(work, "station.db"), picture=True)
    try:
        browser.go(f"http://127.0.0.1:{port}/")
        wait_for("a failed tile and a loading one", lambda: (lambda l: (
            by_socket(l, 2) or {}).get("state") == "failed" and any(
            t["state"] == "loading" and (t["percent"] or 0) >= 12 for t in l["tiles"]))(
            browser.run(LOOK)), 60)
        browser.screenshot(out)
        print(f"screenshot: {out}")
    finally:
        rig.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rig", required=True)
    ap.add_argument("--screenshot")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="molta-page-") as work:
        browser = None
        try:
            browser = Browser(work)
            if a.screenshot:
                picture(a.rig, browser, work, a.screenshot)
            else:
                check(a.rig, browser, work)
        except SkipTest as e:
            print(f"SKIP: {e}")
            return SKIP
        finally:
            if browser:
                browser.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
