// Browser checks of the page bridged to the real native half (through the test
// host): the bridge script runs under the page's policy, commands reach the
// dispatcher, events reach the page, shell commands go through the permission gate
// and the test backend's dialog double.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { launchBrowser } from "../../ui/e2e/browser.mjs";
import { mediaClips } from "../../ui/e2e/media.mjs";

const pageUrl = process.env.QB_PAGE_URL;
const origin = new URL(pageUrl).origin;
// The runner's temporary folder, removed when it ends.
const workDir = process.env.QB_WORK_DIR;

const checks = [];
// `bridgeOnly`: the page's own scripts are kept from loading, so that only the bridge
// script runs and the page's logic (which drains the open-source queue itself) does
// not take part.
function check(name, body, { bridgeOnly = false } = {}) {
  checks.push({ name, body, bridgeOnly });
}

check("the page calls list_torrents and receives a snapshot event, a value for each listener", async (page) => {
  const result = await page.evaluate(async () => {
    const ipc = window.__QUILLBROOK_IPC__;
    const snapshot = new Promise((resolve) => {
      ipc.listen("quillbrook://snapshot", (event) => {
        // Changes no other listener's value.
        event.payload.torrents.push("changed");
        resolve(event);
      });
    });
    const other = new Promise((resolve) => {
      ipc.listen("quillbrook://snapshot", (event) => resolve(event.payload));
    });
    const listed = await ipc.invoke("list_torrents");
    const timeout = new Promise((_, reject) => setTimeout(() => reject("no snapshot within 5 s"), 5000));
    const [event, otherPayload] = await Promise.race([Promise.all([snapshot, other]), timeout]);
    return { listed, event, otherPayload };
  });
  assert.deepEqual(result.listed, { torrents: [] });
  assert.equal(result.event.event, "quillbrook://snapshot");
  assert.deepEqual(result.event.payload, { torrents: ["changed"] });
  assert.deepEqual(result.otherPayload, { torrents: [] });
});

check("a snapshot whose text is the last one's hands its listener the same value, unparsed", async (page) => {
  const same = await page.evaluate(async () => {
    const payloads = [];
    const two = new Promise((resolve) => {
      window.__QUILLBROOK_IPC__.listen("quillbrook://snapshot", (event) => {
        payloads.push(event.payload);
        if (payloads.length === 2) resolve();
      });
    });
    const timeout = new Promise((_, reject) => setTimeout(() => reject("no two snapshots within 5 s"), 5000));
    await Promise.race([two, timeout]);
    return { identical: payloads[0] === payloads[1], first: payloads[0] };
  });
  // The library is empty and at rest, so every snapshot's text is the same.
  assert.deepEqual(same.first, { torrents: [] });
  assert.equal(same.identical, true);
});

check("rejections carry the dispatcher's and the shell's texts", async (page) => {
  const texts = await page.evaluate(async () => {
    const ipc = window.__QUILLBROOK_IPC__;
    const rejection = (promise) => promise.then((v) => ({ resolved: v }), (e) => e);
    return {
      unknown: await rejection(ipc.invoke("List_torrents")),
      missing: await rejection(ipc.invoke("pause_torrent", {})),
      settings: await ipc.invoke("get_settings"),
      status: await ipc.invoke("get_default_client_status"),
    };
  });
  assert.equal(texts.unknown, "Command List_torrents not found");
  assert.equal(
    texts.missing,
    "invalid args `id` for command `pause_torrent`: command pause_torrent missing required key id",
  );
  assert.equal(texts.settings.completionNotifications, true);
  assert.deepEqual(texts.status, { supported: false, isDefault: false, currentHandler: null });
});

check("a file dialog is answered through the control interface", async (page) => {
  const queued = await fetch(`${origin}/__qb/control/dialog`, {
    method: "POST",
    body: JSON.stringify("/tmp/picked.torrent"),
  });
  assert.equal(queued.status, 204);
  const answers = await page.evaluate(async () => {
    const ipc = window.__QUILLBROOK_IPC__;
    return [await ipc.invoke("plugin:dialog|open", { options: {} }), await ipc.invoke("plugin:dialog|open", { options: {} })];
  });
  // The second dialog has no queued answer: the user cancelled it.
  assert.deepEqual(answers, ["/tmp/picked.torrent", null]);
});

// Makes a .torrent of the file `sourcePath` beside it and adds it to be saved in
// `destination`, through the bridge.
const createAndAdd = (page, sourcePath, destination) =>
  page.evaluate(
    async ({ sourcePath, destination }) => {
      const ipc = window.__QUILLBROOK_IPC__;
      const outputPath = `${sourcePath}.torrent`;
      const created = await ipc.invoke("create_torrent_file", { request: { sourcePath, outputPath, trackers: [] } });
      const added = await ipc.invoke("add_torrent", {
        request: { source: { kind: "file", value: outputPath }, destination, fileIndices: [] },
      });
      return { created, added };
    },
    { sourcePath, destination },
  );

check("a torrent created and added through the page finishes and is announced", async (page) => {
  const folder = mkdtempSync(join(workDir, "created-"));
  writeFileSync(join(folder, "song.flac"), Buffer.alloc(300_000, 7));
  const result = await createAndAdd(page, join(folder, "song.flac"), folder);
  assert.equal(result.created.fileCount, 1);
  assert.equal(result.created.totalBytes, 300_000);
  assert.equal(typeof result.added.id, "number");
  // The page itself learns of the new torrent from the published snapshots.
  await page.locator(".torrent-row", { hasText: "song.flac" }).waitFor({ timeout: 15000 });
  // The data is already complete: once checked, the publisher announces it once.
  let notifications = [];
  for (let attempt = 0; attempt < 100 && notifications.length === 0; attempt += 1) {
    await new Promise((resolve) => setTimeout(resolve, 200));
    notifications = await (await fetch(`${origin}/__qb/control/notifications`)).json();
  }
  assert.deepEqual(notifications, [{ title: "Download complete", body: "song.flac" }]);
});

check("the bridge refuses a WebSocket from another origin", async () => {
  const status = await new Promise((resolve, reject) => {
    const upgrade = request(`${origin}/__qb/bridge`, {
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        Origin: "http://elsewhere.example",
      },
    });
    upgrade.on("response", (response) => resolve(response.statusCode));
    upgrade.on("upgrade", () => resolve(101));
    upgrade.on("error", reject);
    upgrade.end();
  });
  assert.equal(status, 403);
});

check("a message that is not valid JSON is answered as the desktop bridge answers it", async (page) => {
  const answers = await page.evaluate(async () => {
    const invalid = "the command message is not valid";
    // Through the page's bridge: JSON.stringify writes a lone surrogate as an escape
    // that no JSON reader takes.
    const ipc = window.__QUILLBROOK_IPC__;
    const viaPage = await ipc.invoke("get_settings", { name: "\ud800" }).then(
      (value) => ({ resolved: value }),
      (error) => error,
    );
    // Straight onto the transport, as the transport script frames it: a number out of
    // range, and bytes that are not UTF-8 in a binary frame.
    const socket = new WebSocket(`ws://${location.host}/__qb/bridge`);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = reject;
    });
    const replies = new Map();
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      replies.set(message.reply, message.answer);
    };
    socket.send('{"id":1,"message":{"cmd":"get_settings","args":{"n":1e400}}}');
    const head = new TextEncoder().encode('{"id":2,"message":{"cmd":"get_settings","args":{"s":"');
    const tail = new TextEncoder().encode('"}}}');
    socket.send(new Uint8Array([...head, 0xff, 0xfe, ...tail]));
    socket.send('{"id":3,"message":{"cmd":"get_default_client_status","args":{}}}');
    for (let wait = 0; wait < 100 && replies.size < 3; wait += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    socket.close();
    return { invalid, viaPage, replies: Object.fromEntries(replies) };
  });
  assert.equal(answers.viaPage, answers.invalid);
  assert.deepEqual(answers.replies, {
    1: { err: answers.invalid },
    2: { err: answers.invalid },
    3: { ok: { supported: false, isDefault: false, currentHandler: null } },
  });
}, { bridgeOnly: true });

// Launches the host again with the same folders: it must hand its arguments to the
// running one and end with exit code 0.
function secondLaunch(args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.QB_HOST, args, { cwd, stdio: "ignore" });
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error("the second launch did not end"));
    }, 20000);
    child.on("error", reject);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

check("a second launch hands its sources over through the single-instance path", async (page) => {
  const take = () => page.evaluate(() => window.__QUILLBROOK_IPC__.invoke("take_pending_open_sources"));
  await take();
  const magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const other = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef";
  const announced = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__QUILLBROOK_IPC__.listen("quillbrook://open-source-available", () => {
          window.__qbAnnounced = (window.__qbAnnounced || 0) + 1;
        }).then(() => resolve(true));
      }),
  );
  assert.equal(announced, true);

  // A lone magnet arrives through the deep-link feature only: queued once.
  assert.equal(await secondLaunch([magnet]), 0);
  assert.deepEqual(await take(), [magnet]);
  // Two magnets go through the second-instance intake, both queued.
  assert.equal(await secondLaunch([magnet, other]), 0);
  assert.deepEqual(await take(), [magnet, other]);
  // A relative path is resolved against the second launch's working directory.
  const folder = mkdtempSync(join(workDir, "second-"));
  assert.equal(await secondLaunch(["a.torrent", "notes.txt"], folder), 0);
  assert.deepEqual(await take(), [join(folder, "a.torrent")]);
  await page.waitForFunction(() => window.__qbAnnounced === 3, null, { timeout: 5000 });
}, { bridgeOnly: true });

// The seeded fixture (tests/e2e/seeder_main.cpp): three files, the last one left out
// in the add dialog. The seeder sends at a limited rate, so the download is still in
// progress while the checks below look at it.
const fixture = {
  torrent: process.env.QB_FIXTURE_TORRENT,
  name: "Harbour field recordings",
  files: [
    ["01 Morning tide.flac", "5.0 MB"],
    ["02 Gulls at noon.flac", "3.0 MB"],
    ["liner notes.txt", "12 KB"],
  ],
};
const destination = join(workDir, "picked downloads");
const artifacts = process.env.QB_ARTIFACTS;
let torrentOrder = [];

const queueDialogAnswer = async (answer) => {
  const queued = await fetch(`${origin}/__qb/control/dialog`, { method: "POST", body: JSON.stringify(answer) });
  assert.equal(queued.status, 204);
};
// The engine's own answer, asked through the bridge as the page asks it.
const engineItem = (page, name = fixture.name) =>
  page.evaluate(async (name) => {
    const { torrents } = await window.__QUILLBROOK_IPC__.invoke("list_torrents");
    return torrents.find((item) => item.name === name) ?? null;
  }, name);
const fixtureRow = (page) => page.locator(".torrent-row", { hasText: fixture.name });
const rowStatus = (page) => fixtureRow(page).locator(".torrent-name span");
const rowProgress = async (page) =>
  Number(
    await page
      .getByRole("progressbar", { name: `${fixture.name} download progress` })
      .getAttribute("aria-valuenow"),
  );
// Polls `probe` every 200 ms until it answers a truthy value, for at most `ms`.
async function eventually(what, probe, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

check("a .torrent file added through the add dialog downloads from a peer and shows its details", async (page) => {
  mkdirSync(destination, { recursive: true });
  // The title bar's button: the empty state has one too until the first snapshot.
  await page.getByRole("banner").getByRole("button", { name: "Add torrent" }).click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.locator("#modal-title").innerText(), "Add a torrent");

  // The file dialog is the shell's; the control endpoint answers it with the fixture.
  await queueDialogAnswer(fixture.torrent);
  await dialog.getByRole("button", { name: /Open a torrent file/ }).click();
  await dialog.getByRole("heading", { name: "Ready to download" }).waitFor({ timeout: 10000 });
  assert.equal(await dialog.locator(".review-title strong").innerText(), fixture.name);
  assert.equal(await dialog.locator(".review-title small").innerText(), "8.0 MB · 3 of 3 files");
  const listed = await dialog.locator(".file-row").evaluateAll((rows) =>
    rows.map((row) => [row.querySelector(".file-name").textContent, row.querySelector(".file-size").textContent]),
  );
  // In the torrent's own order, which follows the seeder's folder listing.
  assert.deepEqual([...listed].sort(), fixture.files);

  torrentOrder = listed.map(([name]) => name);
  // Leave the notes out, and download somewhere else than the default folder.
  await dialog.locator(".file-row", { hasText: "liner notes.txt" }).click();
  assert.equal(await dialog.locator(".review-title small").innerText(), "8.0 MB · 2 of 3 files");
  await queueDialogAnswer(destination);
  await dialog.getByRole("button", { name: /Download to/ }).click();
  await dialog.locator(".destination strong", { hasText: destination }).waitFor({ timeout: 5000 });
  await page.screenshot({ path: join(artifacts, "bridge-light-review-1040.png") });
  await dialog.getByRole("button", { name: "Start download" }).click();
  await dialog.waitFor({ state: "detached", timeout: 10000 });

  // The row arrives with the published snapshots and its progress grows.
  await fixtureRow(page).waitFor({ timeout: 15000 });
  const first = await eventually("some progress", async () => {
    const percent = await rowProgress(page);
    return percent > 0 && percent;
  });
  const later = await eventually("more progress", async () => {
    const percent = await rowProgress(page);
    return percent > first && percent;
  });
  assert.ok(later < 100, `still downloading (${later}%)`);
  // The size is that of the chosen files.
  assert.equal(await rowStatus(page).innerText(), "Downloading · 8.0 MB");

  // The detail panel: figures, save location, files (the left-out one too), trackers, peers.
  await fixtureRow(page).locator(".torrent-name strong").click();
  const panel = page.getByRole("complementary", { name: "Torrent details" });
  await panel.waitFor({ timeout: 5000 });
  assert.equal(await panel.getByRole("heading", { level: 2 }).innerText(), fixture.name);
  assert.equal(await panel.locator(".detail-progress-label span").nth(1).innerText(), "Downloading");
  const figure = (label) => panel.locator(".stats-grid div", { has: page.locator(`dt:text-is("${label}")`) }).locator("dd");
  await eventually("one connected peer", async () => (await figure("Connected").innerText()) === "1");
  assert.notEqual(await figure("Downloaded").innerText(), "0 B");
  assert.match(await figure("Download").innerText(), /\/s$/);
  assert.equal(await figure("Ratio").innerText(), "0.00");
  const item = await engineItem(page);
  assert.equal(await panel.locator(".location-block span").innerText(), item.output_folder);
  assert.equal(item.output_folder, destination);
  assert.equal(item.stats.total_bytes, 8 * 1024 * 1024, "the notes are not wanted");
  assert.equal(await panel.getByRole("tab", { name: "files" }).getAttribute("aria-selected"), "true");
  await eventually("the files tab", async () => (await panel.locator(".detail-file-name").count()) === 3);
  assert.deepEqual(await panel.locator(".detail-file-name").allInnerTexts(), torrentOrder);
  assert.equal(await panel.getByRole("button", { name: "Play 01 Morning tide.flac" }).isEnabled(), true);
  await panel.getByRole("tab", { name: "trackers" }).click();
  assert.match(await panel.locator(".detail-file-name").innerText(), /^http:\/\/127\.0\.0\.1:\d+\/announce$/);
  await panel.getByRole("tab", { name: "peers" }).click();
  assert.equal(
    await panel.locator(".detail-file", { hasText: "Connected" }).first().locator(".detail-file-size").innerText(),
    "1",
  );
  await panel.getByRole("tab", { name: "files" }).click();

  // The data lands in the chosen folder; the left-out file is not written.
  const folder = join(item.output_folder, fixture.name);
  await eventually("the first file on disk", async () => existsSync(join(folder, "01 Morning tide.flac")));
  assert.equal(existsSync(join(folder, "liner notes.txt")), false);
});

check("pause and resume from the row change what the engine and the row say", async (page) => {
  await fixtureRow(page).waitFor({ timeout: 10000 });
  await fixtureRow(page).getByRole("button", { name: "Pause torrent" }).click();
  await eventually("the paused label", async () => /^Paused · /.test(await rowStatus(page).innerText()), 5000);
  const paused = await engineItem(page);
  assert.equal(paused.stats.state, "paused");
  assert.equal(paused.stats.finished, false);
  assert.equal(paused.stats.live, null);
  assert.equal(await fixtureRow(page).locator(".row-speed").innerText(), "↓ —");
  // A paused torrent stays where it was.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal((await engineItem(page)).stats.progress_bytes, paused.stats.progress_bytes);

  await fixtureRow(page).getByRole("button", { name: "Resume torrent" }).click();
  await eventually("the downloading label", async () => /^Downloading · /.test(await rowStatus(page).innerText()), 5000);
  assert.equal((await engineItem(page)).stats.state, "live");
  await eventually("progress after resuming", async () => {
    const item = await engineItem(page);
    return item.stats.progress_bytes > paused.stats.progress_bytes;
  });
  await fixtureRow(page).getByRole("button", { name: "Pause torrent" }).waitFor({ timeout: 5000 });
});

// Two rows for the pictures: the finished song (seeding) and the fixture (downloading).
for (const scheme of ["light", "dark"]) {
  check(`screenshots of the bridged page, ${scheme}`, async (page) => {
    // The page judges the system's scheme when its settings arrive, so it loads again.
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.reload();
    await fixtureRow(page).waitFor({ timeout: 10000 });
    await page.locator(".torrent-row", { hasText: "song.flac" }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator("html").getAttribute("class"), scheme === "dark" ? "dark" : null);
    const shoot = async (name) => {
      await page.waitForTimeout(400); // entry animations
      await page.screenshot({ path: join(artifacts, `bridge-${scheme}-${name}.png`) });
    };
    await shoot("list-1040");
    await fixtureRow(page).locator(".torrent-name strong").click();
    const panel = page.getByRole("complementary", { name: "Torrent details" });
    await panel.locator(".detail-file-name").first().waitFor({ timeout: 10000 });
    assert.equal(Math.round((await panel.boundingBox()).width), 370);
    await shoot("panel-1040");
    // Below 900 px the panel narrows and the rows keep only their names and actions.
    await page.setViewportSize({ width: 880, height: 720 });
    await eventually("the narrow panel", async () => Math.round((await panel.boundingBox()).width) === 330, 3000);
    assert.equal(await fixtureRow(page).locator(".row-progress").isVisible(), false);
    await shoot("panel-880");
  });
}

check("removing from the row menu asks first, then the row and the files go", async (page) => {
  await fixtureRow(page).waitFor({ timeout: 10000 });
  const item = await engineItem(page);
  const folder = join(item.output_folder, fixture.name);
  assert.equal(existsSync(join(folder, "01 Morning tide.flac")), true);
  const question = `Remove “${fixture.name}” and delete its downloaded files?`;
  const removeFromMenu = async (answer) => {
    const asked = new Promise((resolve) => {
      page.once("dialog", async (dialog) => {
        const seen = { type: dialog.type(), message: dialog.message() };
        await (answer ? dialog.accept() : dialog.dismiss());
        resolve(seen);
      });
    });
    // The menu stays open after a declined question.
    const menu = fixtureRow(page).getByRole("button", { name: "More torrent actions" });
    if ((await menu.getAttribute("aria-expanded")) !== "true") await menu.click();
    await fixtureRow(page).getByRole("button", { name: "Remove and delete files" }).click();
    return asked;
  };

  // Declined: nothing happens.
  assert.deepEqual(await removeFromMenu(false), { type: "confirm", message: question });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.notEqual(await engineItem(page), null);
  assert.equal(await fixtureRow(page).count(), 1);

  // Confirmed: the engine drops it, the row goes, and so does the data.
  assert.deepEqual(await removeFromMenu(true), { type: "confirm", message: question });
  await fixtureRow(page).waitFor({ state: "detached", timeout: 10000 });
  assert.equal(await engineItem(page), null);
  await page.locator(".torrent-row", { hasText: "song.flac" }).waitFor({ timeout: 5000 });
  await eventually("the files deleted", async () => !existsSync(join(folder, "01 Morning tide.flac")));
});

// The player with the real media server: a video of a finished torrent plays, and one of
// a paused torrent, whose pieces the server waits for, offers play rather than a
// buffering note that could never end.
const clips = mediaClips();
const clipRow = (page, name) => page.locator(".torrent-row", { hasText: name });
const clipStatus = (page, name) => clipRow(page, name).locator(".torrent-name span").innerText();

check("a video of a finished torrent plays from the media server without a buffering note", async (page) => {
  const folder = mkdtempSync(join(workDir, "film-"));
  copyFileSync(clips.video, join(folder, "clip.webm"));
  await createAndAdd(page, join(folder, "clip.webm"), folder);
  await clipRow(page, "clip.webm").waitFor({ timeout: 15000 });
  await eventually("the finished clip", async () => /^Seeding · /.test(await clipStatus(page, "clip.webm")));
  await clipRow(page, "clip.webm").getByRole("button", { name: "Play media from clip.webm" }).click();
  const video = page.locator(".media-player video");
  await video.waitFor();
  assert.match(await video.getAttribute("src"), /^http:\/\/127\.0\.0\.1:\d+\/media\//);
  await page.waitForTimeout(8000);
  await page.waitForFunction(() => document.querySelector("video")?.currentTime > 1, null, { timeout: 20000 });
  assert.equal(await page.locator(".media-error").count(), 0);
  assert.equal(await page.locator(".media-buffering").count(), 0, "no buffering note while the video plays");
  await page.screenshot({ path: join(artifacts, "bridge-light-player-1040.png") });
  await page.getByRole("button", { name: "Close player" }).click();
});

check("a paused torrent's video offers play, and play resumes the torrent", async (page) => {
  const source = mkdtempSync(join(workDir, "held-"));
  copyFileSync(clips.video, join(source, "held.webm"));
  // Saved into an empty folder, with no peer that has it: no piece ever arrives.
  await createAndAdd(page, join(source, "held.webm"), mkdtempSync(join(workDir, "held-downloads-")));
  const row = clipRow(page, "held.webm");
  await row.waitFor({ timeout: 15000 });
  await row.getByRole("button", { name: "Pause torrent" }).click();
  await eventually("the paused torrent", async () => /^Paused · /.test(await clipStatus(page, "held.webm")));
  await row.getByRole("button", { name: "Play media from held.webm" }).click();
  await page.locator(".media-player video[src]").waitFor({ state: "attached" });
  await page.waitForTimeout(1500);
  assert.equal(await page.locator(".media-buffering").count(), 0, "no buffering note while the torrent is paused");
  await page.locator(".media-stage-play").click();
  await page.getByText("Buffering pieces…").waitFor();
  await eventually("the torrent resumed", async () => (await engineItem(page, "held.webm"))?.stats.state === "live");
  await page.getByRole("button", { name: "Close player" }).click();
});

check("a fraction typed into a settings box is refused by the native half and shown as the toast", async (page) => {
  const settingsFile = join(process.env.XDG_DATA_HOME, "com.quillbrook.client", "settings.json");
  const stored = () => JSON.parse(readFileSync(settingsFile, "utf8"));
  const before = stored();
  const limit = page.getByRole("spinbutton", { name: "Global download limit" });
  const typeLimit = async (text) => {
    await limit.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Backspace");
    await page.keyboard.type(text, { delay: 30 });
    assert.equal(await limit.inputValue(), text);
  };
  const openBandwidth = async () => {
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Bandwidth" }).click();
  };
  for (const scheme of ["light", "dark"]) {
    // The page judges the system's scheme when its settings arrive, so it loads again.
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.reload();
    await page.locator(".titlebar").waitFor();
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
    for (const [width, height] of [
      [760, 560],
      [1040, 720],
    ]) {
      await page.setViewportSize({ width, height });
      await openBandwidth();
      await typeLimit("12.5");
      await page.getByRole("button", { name: "Save settings" }).click();
      assert.equal(
        await page.getByRole("alert").innerText(),
        "invalid args `settings` for command `save_settings`: invalid type: floating point `12.5`, expected u64",
      );
      assert.equal(await page.locator(".modal").count(), 1, "the dialog stays open");
      await page.waitForTimeout(300); // entry animations
      await page.screenshot({ path: join(artifacts, `bridge-${scheme}-settings-refused-${width}x${height}.png`) });
      await page.getByRole("button", { name: "Cancel" }).click();
    }
  }
  // A box that holds no number at all is refused too, not saved as 0.
  await openBandwidth();
  await typeLimit("25");
  await page.keyboard.type("e", { delay: 30 });
  await page.getByRole("button", { name: "Save settings" }).click();
  // Another text than the toast that may still show from before.
  const refusal = page.getByRole("alert").filter({ hasText: "invalid type: null" });
  await refusal.waitFor({ timeout: 5000 });
  assert.equal(
    await refusal.innerText(),
    "invalid args `settings` for command `save_settings`: invalid type: null, expected u64",
  );
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.deepEqual(stored(), before, "nothing was saved");
  // A whole number is saved as typed.
  await openBandwidth();
  await typeLimit("125");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.locator(".modal").waitFor({ state: "detached" });
  assert.deepEqual(stored(), { ...before, downloadLimitKbps: 125 });
});

const browser = await launchBrowser(process.env.QB_PROFILE_DIR, { viewport: { width: 1040, height: 720 } });

let passed = 0;
let failed = 0;
try {
  for (const { name, body, bridgeOnly } of checks) {
    const page = await browser.newPage();
    // Nothing but the test host and its media server (on 127.0.0.1, at a port of its
    // own) may be reached; `bridgeOnly` also keeps the page's own scripts out.
    await page.route("**/*", (route) => {
      const url = route.request().url();
      const pageScript = /\/assets\/[^/]*\.js$/.test(new URL(url).pathname);
      const allowed = url.startsWith(origin) || /^http:\/\/127\.0\.0\.1:\d+\/media\//.test(url);
      return allowed && !(bridgeOnly && pageScript) ? route.continue() : route.abort();
    });
    const violations = [];
    page.on("console", (message) => {
      if (message.type() === "error") violations.push(message.text());
    });
    try {
      await page.goto(pageUrl);
      await page.waitForFunction(() => typeof window.__QUILLBROOK_IPC__ === "object", null, { timeout: 10000 });
      await body(page);
      assert.deepEqual(violations.filter((text) => /Content Security Policy/.test(text)), []);
      passed += 1;
      console.log(`ok - ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}\n  ${String(error && error.stack ? error.stack : error).replace(/\n/g, "\n  ")}`);
    } finally {
      await page.close();
    }
  }
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
