// The dashboard's page: every bench from /api/benches, polled with the rows
// since the last poll; a card per bench with its current values and a small
// plot drawn with dygraphs; a click opens one large.
"use strict";

(function () {
  const TEXTS = {
    en: {
      title: "Benches", running: "running", "not answering": "not answering", gone: "gone", done: "done",
      failed: "failed", stopped: "stopped", hint: "Click a bench to open it large; click again to close it.",
      malformed: "Malformed messages ignored:", benches: "benches", lost: "dashboard unreachable", time: "time (s)",
      brokerAway: "broker unreachable: the cards show what it last said",
    },
    fr: {
      title: "Postes", running: "en cours", "not answering": "ne répond pas", gone: "disparu", done: "terminée",
      failed: "échec", stopped: "arrêtée", hint: "Cliquer sur un poste l’agrandit ; cliquer encore le referme.",
      malformed: "Messages mal formés ignorés :", benches: "postes", lost: "tableau injoignable", time: "temps (s)",
      brokerAway: "courtier injoignable : les postes montrent ce qu’il a dit en dernier",
    },
  };
  // Points kept per bench for its plot: a minute at 10 rows a second, and more when opened.
  const MOST_POINTS = 1200;
  // Each poll waits at the server for the next batch of rows (40 ms apart at
  // most), and the page asks again as soon as one comes.
  const RETRY_MS = 1000;
  const REDRAW_MS = 1000;
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf",
                   "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#843c39", "#7b4173"];

  const language = document.documentElement.lang === "fr" ? "fr" : "en";
  const say = (key) => TEXTS[language][key] || key;
  const $ = (id) => document.getElementById(id);
  const board = { benches: new Map(), next: 0, malformed: 0, polls: 0, needRuns: true };
  window.acqDashboard = board;  // for scripts and tests in the browser

  for (const element of document.querySelectorAll("[data-text]")) element.textContent = say(element.dataset.text);

  function valueText(channel, value) {
    if (value === null || value === undefined) return "–";
    const decimals = channel && Number.isInteger(channel.decimals) ? channel.decimals : 3;
    return language === "fr" ? value.toFixed(decimals).replace(".", ",") : value.toFixed(decimals);
  }

  function card(name) {
    let bench = board.benches.get(name);
    if (bench) return bench;
    const element = document.createElement("section");
    element.className = "bench";
    element.dataset.bench = name;
    element.innerHTML = '<h2><span class="name"></span><span class="badge"></span></h2>' +
      '<div class="now"></div><div class="graph"></div><p class="why"></p>';
    element.querySelector(".name").textContent = name;
    element.addEventListener("click", () => {
      element.classList.toggle("large");
      if (bench.graph) bench.graph.resize();
    });
    const place = [...$("benches").children].find((other) => other.dataset.bench > name);
    $("benches").insertBefore(element, place || null);
    bench = { name, element, run: null, runVersion: -1, start: null, data: [], last: null, state: "", graph: null,
              dirty: true };
    board.benches.set(name, bench);
    return bench;
  }

  function showRun(bench, run) {
    if (!run || !Array.isArray(run.channels)) return;
    if (bench.start !== run.start) {
      // another run on this bench: its plot starts again
      bench.start = run.start;
      bench.data = [];
      if (bench.graph) { bench.graph.destroy(); bench.graph = null; }
    }
    bench.run = run;
    const now = bench.element.querySelector(".now");
    if (now.childElementCount !== run.channels.length) {
      now.textContent = "";
      run.channels.forEach((channel, k) => {
        const item = document.createElement("div");
        item.style.color = COLOURS[k % COLOURS.length];
        item.innerHTML = "<span></span> <b>–</b>";
        // the library's label names its unit already ("Voie 0 (V)")
        item.querySelector("span").textContent = channel.name;
        now.appendChild(item);
      });
    }
  }

  function showValues(bench) {
    if (!bench.run || !bench.last || !Array.isArray(bench.last.values)) return;
    const cells = bench.element.querySelectorAll(".now b");
    bench.last.values.forEach((value, k) => { if (cells[k]) cells[k].textContent = valueText(bench.run.channels[k], value); });
  }

  function addRow(bench, row) {
    if (!row || !Array.isArray(row.values) || typeof row.elapsed !== "number") return;
    if (bench.data.length && row.elapsed < bench.data[bench.data.length - 1][0]) bench.data = [];
    bench.data.push([row.elapsed, ...row.values.map((v) => (typeof v === "number" ? v : null))]);
    if (bench.data.length > MOST_POINTS) bench.data.splice(0, bench.data.length - MOST_POINTS);
    bench.dirty = true;
  }

  function draw(bench) {
    if (!bench.dirty || !bench.run || !bench.data.length || typeof Dygraph === "undefined") return;
    const width = bench.data[0].length - 1;
    if (width !== bench.run.channels.length) return;
    bench.dirty = false;
    if (!bench.graph) {
      bench.graph = new Dygraph(bench.element.querySelector(".graph"), bench.data, {
        labels: [say("time"), ...bench.run.channels.map((c) => c.name)],
        colors: COLOURS.slice(0, width), legend: "never", axisLabelFontSize: 11, connectSeparatedPoints: false,
        stepPlot: false, interactionModel: {},
      });
    } else {
      bench.graph.updateOptions({ file: bench.data });
    }
  }

  function apply(reply) {
    board.polls += 1;
    let needRuns = false;
    const seen = new Set();
    for (const item of reply.benches || []) {
      if (typeof item.name !== "string") continue;
      seen.add(item.name);
      const bench = card(item.name);
      if ("run" in item) {
        showRun(bench, item.run);
        bench.runVersion = item.run_version;
      } else if (bench.runVersion !== item.run_version) {
        needRuns = true;
      }
      bench.state = item.state;
      bench.element.dataset.state = item.state;
      bench.element.querySelector(".badge").textContent = say(item.state);
      bench.element.querySelector(".why").textContent = item.why || "";
      if (item.last) bench.last = item.last;
    }
    for (const { bench: name, row } of reply.rows || []) {
      const bench = board.benches.get(name);
      if (bench) addRow(bench, row);
    }
    for (const [name, bench] of board.benches) {
      if (!seen.has(name)) { bench.element.remove(); board.benches.delete(name); continue; }
      showValues(bench);
    }
    board.needRuns = needRuns;
    board.next = reply.next;
    board.malformed = reply.malformed;
    $("malformed").textContent = reply.malformed;
    $("count").textContent = board.benches.size + " " + say("benches");
  }

  async function poll() {
    try {
      // the runs' descriptions only when one changed
      const runs = board.needRuns ? "" : "&runs=0";
      const reply = await fetch("/api/benches?wait=1&from=" + board.next + runs, { cache: "no-store" });
      if (!reply.ok) throw new Error(reply.status);
      const answer = await reply.json();
      apply(answer);
      $("link").dataset.state = answer.broker ? "ok" : "lost";
      $("link").textContent = answer.broker ? "" : say("brokerAway");
    } catch (error) {
      $("link").dataset.state = "lost";
      $("link").textContent = say("lost");
      setTimeout(poll, RETRY_MS);
      return;
    }
    poll();
  }

  setInterval(() => { for (const bench of board.benches.values()) draw(bench); }, REDRAW_MS);
  poll();
})();
