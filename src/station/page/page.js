// The station's page: the board's data as it changes, from the station's
// event stream. Read-only; EventSource comes back by itself after the
// station restarts.
"use strict";

const words = {
  empty: "No device",
  loading: "Loading",
  waiting: "Waiting for the device",
  done: "Done",
  failed: "Failed",
};

function clock(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m + ":" + String(s).padStart(2, "0");
}

function line(cls, text) {
  const p = document.createElement("p");
  p.className = cls;
  p.textContent = text;
  return p;
}

function tile(t) {
  const li = document.createElement("li");
  li.className = "tile " + t.state;
  li.dataset.socket = t.socket;
  li.dataset.state = t.state;
  const head = document.createElement("div");
  head.className = "head";
  head.append(line("com", t.com || (t.state === "empty" ? "\u2014" : "no COM")), line("state", words[t.state] || t.state));
  li.append(head);
  if (t.state === "loading" || t.state === "waiting") {
    if (t.status) li.append(line("status", t.status));
    if (t.percent >= 0) {
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = t.percent;
      bar.setAttribute("aria-label", "stream");
      li.append(bar);
      li.append(line("percent", t.percent + "%" + (t.left >= 0 ? ", " + clock(t.left) + " left" : "")));
    }
  }
  if (t.state === "done") li.append(line("status", t.status || "Upgrade OK"));
  if (t.state === "failed" && t.status) li.append(line("status", t.status));
  if (t.state === "failed" || t.state === "waiting") {
    if (t.reason) li.append(line("reason", t.reason));
    if (t.check) li.append(line("check", t.check));
  }
  if (t.adapter) li.append(line("adapter", t.adapter));
  li.append(line("socket", t.socket));
  if (t.last) li.append(line("last", "Last: " + t.last));
  return li;
}

// A screen reader hears each tile's change of state once (its live
// region), not every per cent.
const states = new Map();
function tell(sockets) {
  const news = [];
  for (const t of sockets) {
    const before = states.get(t.socket);
    states.set(t.socket, t.state);
    if (before === undefined || before === t.state) continue;
    const who = t.com || t.socket;
    if (t.state === "done") news.push(who + ": Upgrade OK");
    else if (t.state === "failed") news.push(who + ": failed, " + t.reason);
    else if (t.state === "waiting") news.push(who + ": waiting for the device");
    else if (t.state === "loading") news.push(who + ": loading");
  }
  if (news.length) document.getElementById("said").textContent = news.join(". ");
}

function show(data) {
  document.getElementById("station").textContent = data.station || "";
  for (const k of ["ok", "failed", "running"])
    document.getElementById(k).textContent = (data.today && data.today[k]) || 0;
  const list = document.getElementById("sockets");
  list.replaceChildren(...(data.sockets || []).map(tile));
  tell(data.sockets || []);
  document.getElementById("none").hidden = (data.sockets || []).length > 0;
  const rows = (data.last || []).map((u) => {
    const tr = document.createElement("tr");
    tr.className = u.result;
    for (const v of [u.ended || "under way", u.com, u.socket, u.serial, u.result]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.append(td);
    }
    return tr;
  });
  document.querySelector("#last tbody").replaceChildren(...rows);
}

function connect() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.onopen = () => {
    link.textContent = "live";
    document.body.classList.remove("lost");
  };
  events.onmessage = (e) => show(JSON.parse(e.data));
  events.onerror = () => {
    link.textContent = "the station does not answer: trying again...";
    document.body.classList.add("lost");
    // Refused (too many pages open): EventSource gives up; try again later.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 5000);
  };
}

connect();
