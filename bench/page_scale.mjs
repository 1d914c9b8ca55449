// The built page at library scale, in Debian's chromium: a generated stand-in bridge
// (ui/e2e/fixture-shell.js in library mode) answers every command at once, and the
// page is timed from inside for the moments a user waits on.
// Usage: node bench/page_scale.mjs <page-url>   (bench/page_scale.sh serves the page)
// Environment: SIZES (default "1000 5000 10000"), FILES (10000), ROUNDS (9),
// PHASE_TIMEOUT (seconds a phase may take before it is reported as not reached, 300).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../ui/e2e/browser.mjs";

const [pageUrl] = process.argv.slice(2);
if (!pageUrl) throw new Error("usage: page_scale.mjs <page-url>");
const sizes = (process.env.SIZES ?? "1000 5000 10000").split(/\s+/).filter(Boolean).map(Number);
const fileCount = Number(process.env.FILES ?? 10000);
const rounds = Number(process.env.ROUNDS ?? 9);
const phaseTimeout = Number(process.env.PHASE_TIMEOUT ?? 300) * 1000;
const fixture = fileURLToPath(new URL("../ui/e2e/fixture-shell.js", import.meta.url));

const profile = mkdtempSync(join(tmpdir(), "qb-page-scale-"));
const browser = await launchBrowser(profile, { viewport: { width: 1040, height: 720 } });

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${value.toFixed(1)} ms`;
const spread = (values) => `${ms(median(values))} (max ${ms(Math.max(...values))}, ${values.length} rounds)`;
const line = (torrents, measure, figure) => console.log(`${String(torrents).padStart(6)} torrents | ${measure.padEnd(36)} | ${figure}`);

// Helpers installed in the page before its own script: the next frame after the
// current task, and a record of long tasks.
function pageHelpers() {
  window.__bench = {
    longTasks: [],
    // Resolves once the page's own reaction to what just happened has run: the page's
    // renders are queued as microtasks, so one queued now runs after them.
    scriptDone: () => new Promise((resolve) => queueMicrotask(() => Promise.resolve().then(() => resolve(performance.now())))),
    // Resolves after the next frame has been produced (a message posted from the
    // frame's animation callback runs once that frame's rendering is done).
    nextFrame: () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now());
          channel.port2.postMessage(0);
        }),
      ),
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.longTasks.push([entry.startTime, entry.duration]);
  }).observe({ type: "longtask", buffered: true });
}

async function measureLibrary(torrents) {
  const page = await browser.newPage();
  try {
    await measurePage(page, torrents);
  } finally {
    if (!page.isClosed()) await page.close().catch(() => undefined);
  }
}

async function measurePage(page, torrents) {
  page.setDefaultTimeout(phaseTimeout);
  await page.route("**/*", (route) => (route.request().url().startsWith(pageUrl) ? route.continue() : route.abort()));
  await page.addInitScript(pageHelpers);
  await page.addInitScript((config) => {
    window.__QB_FIXTURE__ = config;
  }, { torrents, files: fileCount, detailFiles: fileCount });
  await page.addInitScript({ path: fixture });
  await page.goto(pageUrl);
  const lastName = await page.evaluate(() => window.__QB_FIXTURE_SHELL__.torrents.at(-1).name);

  // Every row reachable: scrolled to the end, the last torrent's row is drawn in view.
  let reached;
  try {
    reached = await page.waitForFunction(
      (name) => {
        const shell = window.__QB_FIXTURE_SHELL__;
        const list = document.querySelector(".torrent-list");
        if (!list || shell.listAnsweredAt.length === 0) return false;
        list.scrollTop = list.scrollHeight;
        const rows = list.querySelectorAll(".torrent-row");
        const last = rows[rows.length - 1];
        if (!last || last.querySelector(".torrent-name strong")?.textContent !== name) return false;
        const box = last.getBoundingClientRect();
        const view = list.getBoundingClientRect();
        if (box.top < view.top || box.bottom > view.bottom + 1) return false;
        return performance.now() - shell.listAnsweredAt[0];
      },
      lastName,
      { polling: "raf", timeout: phaseTimeout },
    );
  } catch {
    line(torrents, "every row reachable", `not within ${phaseTimeout / 1000} s`);
    return;
  }
  const reachable = await reached.jsonValue();

  // Settled: no long task for a second; the details the page asks for are answered.
  const settleStart = Date.now();
  let settled = null;
  while (Date.now() - settleStart < phaseTimeout) {
    const state = await page.evaluate(() => {
      const tasks = window.__bench.longTasks;
      const last = tasks.at(-1);
      return {
        now: performance.now(),
        lastEnd: last ? last[0] + last[1] : 0,
        listAt: window.__QB_FIXTURE_SHELL__.listAnsweredAt[0],
        count: tasks.length,
        longest: Math.max(0, ...tasks.map((task) => task[1])),
        total: tasks.reduce((sum, task) => sum + task[1], 0),
      };
    });
    if (state.now - state.lastEnd > 1000 && state.now - state.listAt > 1000) {
      settled = state;
      break;
    }
    await new Promise((done) => setTimeout(done, 250));
  }
  line(torrents, "every row reachable", `${ms(reachable)} after the first list answer`);
  if (!settled) {
    line(torrents, "page settled", `not within ${phaseTimeout / 1000} s; later measures skipped`);
    return;
  }
  line(
    torrents,
    "page settled (no long task for 1 s)",
    `${ms(Math.max(settled.lastEnd - settled.listAt, 0))}; ${settled.count} long tasks, longest ${ms(settled.longest)}, ${ms(settled.total)} in all`,
  );

  // Snapshots: every row, 1 % of the rows, and none of them changed. The payload text
  // is parsed outside the timed part, as the shell's script evaluation does it before
  // the page's handler runs; the parse is reported on its own.
  const snapshot = (share) =>
    page.evaluate(
      async ({ share, rounds }) => {
        const shell = window.__QB_FIXTURE_SHELL__;
        const work = [];
        const parse = [];
        const script = [];
        for (let round = 0; round < rounds; round += 1) {
          const step = share === 0 ? 0 : Math.round(1 / share);
          for (const [index, item] of shell.torrents.entries()) {
            if (step === 0 || index % step !== 0) continue;
            item.stats = { ...item.stats, progress_bytes: item.stats.progress_bytes + 1, uploaded_bytes: item.stats.uploaded_bytes + 1 };
          }
          const text = JSON.stringify({ torrents: shell.torrents });
          await new Promise((done) => setTimeout(done, 60));
          const start = performance.now();
          const payload = JSON.parse(text);
          const parsed = performance.now();
          shell.emit("quillbrook://snapshot", payload);
          const scripted = await window.__bench.scriptDone();
          const frame = await window.__bench.nextFrame();
          parse.push(parsed - start);
          script.push(scripted - parsed);
          work.push(frame - parsed);
        }
        return { work, parse, script };
      },
      { share, rounds },
    );
  for (const [share, label] of [[1, "snapshot, every row changed"], [0.01, "snapshot, 1 % of rows changed"], [0, "snapshot equal to the previous one"]]) {
    const { work, parse, script } = await snapshot(share);
    line(torrents, label, `${spread(work)} to the next frame; script ${ms(median(script))}; parse ${ms(median(parse))}`);
  }

  // One user action, timed from its event to the next frame.
  const action = (name, body) =>
    page.evaluate(
      async ({ name, rounds }) => {
        const acts = {
          segment: () => [
            () => document.querySelector(".segments button:nth-child(2)").click(),
            () => document.querySelector(".segments button:nth-child(1)").click(),
          ],
          search: () => {
            const input = document.querySelector(".search input");
            const type = (text) => () => {
              input.value = text;
              input.dispatchEvent(new Event("input", { bubbles: true }));
            };
            return [type("film"), type("")];
          },
          // Any drawn row but the first torrent's, whose many files are measured below.
          panel: () => [
            () =>
              [...document.querySelectorAll(".torrent-row")]
                .find((row) => row.getAttribute("aria-posinset") !== "1")
                .querySelector(".torrent-name")
                .click(),
            () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })),
          ],
        };
        const steps = acts[name]();
        const times = steps.map(() => ({ frame: [], script: [] }));
        for (let round = 0; round < rounds; round += 1) {
          for (const [index, step] of steps.entries()) {
            await new Promise((done) => setTimeout(done, 60));
            const start = performance.now();
            step();
            times[index].script.push((await window.__bench.scriptDone()) - start);
            times[index].frame.push((await window.__bench.nextFrame()) - start);
          }
        }
        return times;
      },
      { name, rounds },
    );
  const timed = ({ frame, script }) => `${spread(frame)} to the next frame; script ${ms(median(script))}`;
  const [toDownloading, toAll] = await action("segment");
  line(torrents, "segment switch to Downloading", timed(toDownloading));
  line(torrents, "segment switch back to All", timed(toAll));
  const [typed, cleared] = await action("search");
  line(torrents, "search keystroke (\"film\")", timed(typed));
  line(torrents, "search cleared", timed(cleared));
  const [opened] = await action("panel");
  line(torrents, "opening the detail panel", timed(opened));

  // The panel on torrent 1, whose details list FILES files: opened until its files are
  // drawn, then snapshots in which only its progress changed, so that the panel asks for
  // its details again, until the answer is handled and the next frame is drawn. The
  // answer's handling is the page's script from the answer's arrival to the end of the
  // task it arrived in.
  const manyFiles = await page.evaluate(
    async ({ rounds, timeout }) => {
      const shell = window.__QB_FIXTURE_SHELL__;
      const ipc = window.__QUILLBROOK_IPC__;
      const invoke = ipc.invoke;
      let onAnswer = null;
      ipc.invoke = (cmd, args) => {
        const reply = invoke.call(ipc, cmd, args);
        if (cmd === "torrent_details" && args?.id === 1) {
          reply.then(
            () => onAnswer?.(performance.now()),
            () => undefined,
          );
        }
        return reply;
      };
      // Resolves with the answer's arrival and the end of its task, or null after `timeout`.
      const nextAnswer = () =>
        new Promise((resolve) => {
          const timer = setTimeout(() => resolve(null), timeout);
          onAnswer = (at) => {
            onAnswer = null;
            const channel = new MessageChannel();
            channel.port1.onmessage = () => {
              clearTimeout(timer);
              resolve({ at, handled: performance.now() });
            };
            channel.port2.postMessage(0);
          };
        });
      const list = document.querySelector(".torrent-list");
      const drawnFiles = () => document.querySelectorAll(".detail-tab-content .detail-file").length;
      const open = { frame: [], answer: [], drawn: 0 };
      const tick = { frame: [], snapshot: [], answer: [] };
      try {
        for (let round = 0; round < rounds; round += 1) {
          list.scrollTop = 0;
          await window.__bench.nextFrame();
          await window.__bench.nextFrame();
          await new Promise((done) => setTimeout(done, 60));
          const row = document.querySelector(".torrent-row[aria-posinset='1'] .torrent-name");
          const answer = nextAnswer();
          const start = performance.now();
          row.click();
          const answered = await answer;
          if (!answered) return null;
          let frame = await window.__bench.nextFrame();
          while (drawnFiles() === 0 && performance.now() - start < timeout) frame = await window.__bench.nextFrame();
          if (drawnFiles() === 0) return null;
          open.frame.push(frame - start);
          open.answer.push(answered.handled - answered.at);
          open.drawn = drawnFiles();
          if (round < rounds - 1) {
            window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
            await window.__bench.nextFrame();
          }
        }
        const first = shell.torrents[0];
        for (let round = 0; round < rounds; round += 1) {
          first.stats = { ...first.stats, progress_bytes: first.stats.progress_bytes + 1 };
          const text = JSON.stringify({ torrents: shell.torrents });
          await new Promise((done) => setTimeout(done, 60));
          const payload = JSON.parse(text);
          const answer = nextAnswer();
          const start = performance.now();
          shell.emit("quillbrook://snapshot", payload);
          tick.snapshot.push((await window.__bench.scriptDone()) - start);
          const answered = await answer;
          if (!answered) return null;
          tick.frame.push((await window.__bench.nextFrame()) - start);
          tick.answer.push(answered.handled - answered.at);
        }
      } finally {
        ipc.invoke = invoke;
      }
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await window.__bench.nextFrame();
      return { open, tick };
    },
    { rounds, timeout: phaseTimeout },
  );
  if (manyFiles === null) {
    line(torrents, `the panel with ${fileCount} files`, `not within ${phaseTimeout / 1000} s`);
  } else {
    const { open, tick } = manyFiles;
    line(
      torrents,
      `opening the panel, ${fileCount} files`,
      `${spread(open.frame)} until its files are drawn; answer handled in ${ms(median(open.answer))}; ${open.drawn} lines in the page`,
    );
    line(
      torrents,
      `snapshot tick, panel of ${fileCount} files`,
      `${spread(tick.frame)} to the frame after the new details; snapshot script ${ms(median(tick.snapshot))}; answer handled in ${ms(median(tick.answer))}`,
    );
  }

  // The add dialog's review of a torrent of FILES files, and one tick in it.
  const review = await page.evaluate(async (timeout) => {
    const shell = window.__QB_FIXTURE_SHELL__;
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "o", ctrlKey: true }));
    await window.__bench.nextFrame();
    const field = document.querySelector("#magnet");
    field.value = `magnet:?xt=urn:btih:${"ab".repeat(20)}`;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await window.__bench.nextFrame();
    const asked = shell.inspectAnsweredAt.length;
    document.querySelector(".modal .button.primary").click();
    const deadline = performance.now() + timeout;
    while (document.querySelector("#modal-title")?.textContent !== "Ready to download") {
      if (performance.now() > deadline) return null;
      await window.__bench.nextFrame();
    }
    const shown = await window.__bench.nextFrame();
    return shown - shell.inspectAnsweredAt[asked];
  }, phaseTimeout);
  if (review === null) {
    line(torrents, `review of ${fileCount} files`, `not within ${phaseTimeout / 1000} s`);
  } else {
    line(torrents, `review of ${fileCount} files appears`, `${ms(review)} after the inspection answer`);
    const ticks = await page.evaluate(async (rounds) => {
      const times = { frame: [], script: [] };
      for (let round = 0; round < rounds * 2; round += 1) {
        await new Promise((done) => setTimeout(done, 60));
        const box = document.querySelectorAll(".file-row input")[2];
        const start = performance.now();
        box.click();
        times.script.push((await window.__bench.scriptDone()) - start);
        times.frame.push((await window.__bench.nextFrame()) - start);
      }
      return times;
    }, rounds);
    line(torrents, "a tick in the review", timed(ticks));
  }
}

for (const torrents of sizes) {
  try {
    await measureLibrary(torrents);
  } catch (error) {
    // A crashed or hung page ends this size's measures; the next size starts afresh.
    line(torrents, "measures ended", `failed: ${String(error instanceof Error ? error.message : error).split("\n")[0]}`);
  }
}
await browser.close();
rmSync(profile, { recursive: true, force: true });
