// The live view's page: the run's description from /api/run, its rows so far
// from /api/rows, then each new row from /api/stream, drawn with dygraphs.
"use strict";

(function () {
  const TEXTS = {
    en: {
      starting: "starting", running: "running", "not answering": "device not answering", done: "done",
      failed: "failed", stopped: "stopped", start: "Start", interval: "Interval", rows: "Rows", missing: "Missing readings",
      layout: "Channels:", stacked: "stacked", oneAxis: "on one axis", csv: "CSV of the run", stop: "Stop the run",
      addNote: "Add a note", notes: "Notes", ended: "The run has ended; what it took stays on this page.",
      time: "time (s)", stopAsked: "The run stops after this row.", noteAdded: "Note added.",
      refused: "Refused: this control needs the token that acq printed.", failedControl: "The control did not reach acq.",
      seconds: "s", stopConfirm: "Stop the run now?",
    },
    fr: {
      starting: "démarrage", running: "en cours", "not answering": "l’appareil ne répond pas", done: "terminée",
      failed: "échec", stopped: "arrêtée", start: "Début", interval: "Intervalle", rows: "Lignes",
      missing: "Lectures manquantes", layout: "Voies :", stacked: "empilées", oneAxis: "sur un seul axe",
      csv: "CSV de la mesure", stop: "Arrêter la mesure", addNote: "Ajouter une note", notes: "Notes",
      ended: "La mesure est finie ; ce qu’elle a pris reste sur cette page.", time: "temps (s)",
      stopAsked: "La mesure s’arrête après cette ligne.", noteAdded: "Note ajoutée.",
      refused: "Refusé : cette commande demande le jeton affiché par acq.", failedControl: "La commande n’a pas atteint acq.",
      seconds: "s", stopConfirm: "Arrêter la mesure maintenant ?",
    },
  };
  // The page keeps this many points per channel; older ones are thinned, the CSV keeps all.
  const MOST_POINTS = 20000;
  // The plot is redrawn at most this often, however fast rows come.
  const REDRAW_MS = 200;
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf",
                   "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#843c39", "#7b4173"];
  const FINAL = new Set(["done", "failed", "stopped"]);

  const language = document.documentElement.lang === "fr" ? "fr" : "en";
  const say = (key) => TEXTS[language][key] || key;
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.hash.slice(1)).get("token");

  const view = { run: null, data: [], graphs: [], rows: 0, missing: 0, state: "starting", notes: [], ended: false };
  window.acqLive = view;  // for scripts and tests in the browser

  function translate() {
    for (const element of document.querySelectorAll("[data-text]")) element.textContent = say(element.dataset.text);
  }

  function decimalsOf(channel) { return channel.decimals; }

  function valueText(channel, value) {
    if (value === null || value === undefined) return "–";
    const text = value.toFixed(decimalsOf(channel));
    return language === "fr" ? text.replace(".", ",") : text;
  }

  function setState(state, why) {
    view.state = state;
    const badge = $("state");
    badge.dataset.state = state;
    badge.textContent = say(state);
    $("why").textContent = state === "running" ? "" : why || "";
    if (FINAL.has(state)) $("controls").hidden = true;
  }

  function showCounts() {
    $("rows").textContent = String(view.rows);
    $("missing").textContent = String(view.missing);
  }

  function buildTiles(run) {
    const box = $("values");
    box.textContent = "";
    run.channels.forEach((channel, i) => {
      const tile = document.createElement("div");
      tile.className = "tile";
      tile.dataset.channel = channel.id;
      tile.style.setProperty("--colour", COLOURS[i % COLOURS.length]);
      const name = document.createElement("div");
      name.className = "name";
      name.textContent = channel.name;
      const value = document.createElement("div");
      value.className = "value";
      const number = document.createElement("span");
      number.className = "number";
      number.textContent = "–";
      value.appendChild(number);
      if (channel.unit && !channel.name.includes("(" + channel.unit + ")")) {
        const unit = document.createElement("span");
        unit.className = "unit";
        unit.textContent = channel.unit;
        value.appendChild(unit);
      }
      tile.append(name, value);
      box.appendChild(tile);
    });
  }

  function showValues(row) {
    const tiles = $("values").children;
    row.values.forEach((value, i) => {
      const number = tiles[i] && tiles[i].querySelector(".number");
      if (number && value !== null) number.textContent = valueText(view.run.channels[i], value);
      else if (number) number.textContent = "–";
    });
  }

  // The notes as thin lines across every graph, at their time.
  function drawNotes(canvas, area, graph) {
    canvas.save();
    canvas.strokeStyle = "#a15c00";
    canvas.setLineDash([4, 3]);
    for (const note of view.notes) {
      const x = graph.toDomXCoord(note.elapsed);
      if (x < area.x || x > area.x + area.w) continue;
      canvas.beginPath();
      canvas.moveTo(x, area.y);
      canvas.lineTo(x, area.y + area.h);
      canvas.stroke();
    }
    canvas.restore();
  }

  function graphOptions(channels, columns) {
    const low = Math.min(...channels.map((c) => c.low));
    const high = Math.max(...channels.map((c) => c.high));
    const pad = (high - low) * 0.04 || 0.05;
    const series = {};
    channels.forEach((c) => { series[c.name] = { stepPlot: c.binary, color: COLOURS[columns[channels.indexOf(c)] % COLOURS.length] }; });
    return {
      labels: [say("time"), ...channels.map((c) => c.name)],
      series,
      valueRange: [low - pad, high + pad],
      xlabel: say("time"),
      legend: "always",
      connectSeparatedPoints: false,
      drawPoints: false,
      strokeWidth: 1.5,
      underlayCallback: drawNotes,
      axes: { y: { axisLabelWidth: 55 } },
    };
  }

  // Either one graph for every channel, or one graph per channel on its own range.
  function buildGraphs() {
    const box = $("plot");
    const one = document.querySelector('input[name="layout"]:checked').value === "one";
    for (const g of view.graphs) g.graph.destroy();
    view.graphs = [];
    box.textContent = "";
    box.className = one ? "one" : "stacked";
    const channels = view.run.channels;
    const groups = one ? [channels.map((c, i) => i)] : channels.map((c, i) => [i]);
    for (const columns of groups) {
      const legend = document.createElement("div");
      legend.className = "legend";
      const div = document.createElement("div");
      div.className = "graph";
      box.append(legend, div);
      const options = graphOptions(columns.map((i) => channels[i]), columns);
      options.labelsDiv = legend;
      view.graphs.push({ columns, graph: new Dygraph(div, groupData(columns), options) });
    }
  }

  function groupData(columns) {
    const rows = view.data.map((row) => [row[0], ...columns.map((i) => row[i + 1])]);
    return rows.length ? rows : [[0, ...columns.map(() => null)]];
  }

  let redrawPending = false;
  function redraw() {
    if (redrawPending) return;
    redrawPending = true;
    setTimeout(() => {
      redrawPending = false;
      for (const g of view.graphs) g.graph.updateOptions({ file: groupData(g.columns) });
    }, REDRAW_MS);
  }

  // Halves the density of the older part of the history once it is too long.
  function thin() {
    if (view.data.length <= MOST_POINTS) return;
    const keep = Math.floor(MOST_POINTS / 4);
    const old = view.data.slice(0, view.data.length - keep).filter((row, i) => i % 2 === 0);
    view.data = old.concat(view.data.slice(view.data.length - keep));
  }

  function addRow(row) {
    if (row.i < view.rows) return;  // had it already
    view.rows = row.i + 1;
    view.missing += row.values.filter((v) => v === null).length;
    view.data.push([row.elapsed, ...row.values]);
    thin();
    showValues(row);
    showCounts();
    redraw();
  }

  function addNote(note) {
    // a stream that comes back tells the notes again
    if (view.notes.some((n) => n.row === note.row && n.elapsed === note.elapsed && n.text === note.text)) return;
    view.notes.push(note);
    const item = document.createElement("li");
    item.textContent = note.elapsed.toFixed(1) + " " + say("seconds") + " — " + note.text;
    $("notes").appendChild(item);
    redraw();
  }

  async function json(url, init) {
    const reply = await fetch(url, init);
    if (!reply.ok) throw new Error(url + ": " + reply.status);
    return reply.json();
  }

  async function catchUp() {
    let from = 0;
    for (;;) {
      const reply = await json("/api/rows?from=" + from);
      for (const row of reply.rows) addRow(row);
      if (reply.next === from || reply.rows.length === 0) return reply.next;
      from = reply.next;
    }
  }

  function listen(from) {
    const stream = new EventSource("/api/stream?from=" + from);
    stream.addEventListener("row", (event) => addRow(JSON.parse(event.data)));
    stream.addEventListener("state", (event) => {
      const state = JSON.parse(event.data);
      setState(state.state, state.why);
    });
    stream.addEventListener("note", (event) => addNote(JSON.parse(event.data)));
    stream.addEventListener("error", () => {
      // the browser tries again by itself while the run goes on; after its end acq is gone
      if (FINAL.has(view.state)) {
        stream.close();
        view.ended = true;
        $("ended").hidden = false;
      }
    });
  }

  async function control(path, body) {
    const answer = $("controlAnswer");
    try {
      const reply = await fetch(path, { method: "POST", headers: { "X-Acq-Token": token || "" }, body });
      answer.textContent = reply.ok ? say(path === "/api/stop" ? "stopAsked" : "noteAdded")
        : reply.status === 401 || reply.status === 403 ? say("refused") : say("failedControl") + " (" + reply.status + ")";
      return reply.ok;
    } catch (e) {
      answer.textContent = say("failedControl");
      return false;
    }
  }

  function wireControls() {
    $("controls").hidden = !token;
    $("stop").addEventListener("click", () => { if (confirm(say("stopConfirm"))) control("/api/stop", ""); });
    $("noteForm").addEventListener("submit", async (event) => {
      event.preventDefault();
      const text = $("note").value.trim();
      if (text && await control("/api/note", text)) $("note").value = "";
    });
    for (const input of document.querySelectorAll('input[name="layout"]')) input.addEventListener("change", buildGraphs);
  }

  async function start() {
    translate();
    wireControls();
    let run = await json("/api/run");
    while (run.state === "starting") {
      await new Promise((done) => setTimeout(done, 300));
      run = await json("/api/run");
    }
    view.run = run;
    document.title = run.module + " – " + run.port;
    $("title").textContent = run.module + " · " + run.port;
    $("start").textContent = new Date(run.start_unix * 1000).toLocaleString(language === "fr" ? "fr-FR" : "en-GB");
    $("start").title = run.start;
    $("interval").textContent = valueText({ decimals: 3 }, run.interval).replace(/0+$/, "").replace(/[.,]$/, "") + " " + say("seconds");
    setState(run.state, run.why);
    buildTiles(run);
    buildGraphs();
    listen(await catchUp());
  }

  // the address with the token pasted into an open page: start again with it
  window.addEventListener("hashchange", () => location.reload());
  document.addEventListener("DOMContentLoaded", () => start().catch((e) => { $("why").textContent = String(e); }));
})();
