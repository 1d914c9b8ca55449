// Browser checks of the page bridged to the real native half (through the test
// host): the bridge script runs under the page's policy, commands reach the
// dispatcher, events reach the page, shell commands go through the permission gate
// and the test backend's dialog double.
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const pageUrl = process.env.QB_PAGE_URL;
const origin = new URL(pageUrl).origin;

const checks = [];
// `bridgeOnly`: the page's own scripts are kept from loading, so that only the bridge
// script runs and the page's logic (which drains the open-source queue itself) does
// not take part.
function check(name, body, { bridgeOnly = false } = {}) {
  checks.push({ name, body, bridgeOnly });
}

check("the page calls list_torrents and receives a snapshot event", async (page) => {
  const result = await page.evaluate(async () => {
    const ipc = window.__QUILLBROOK_IPC__;
    const snapshot = new Promise((resolve) => {
      ipc.listen("quillbrook://snapshot", (event) => resolve(event));
    });
    const listed = await ipc.invoke("list_torrents");
    const timeout = new Promise((_, reject) => setTimeout(() => reject("no snapshot within 5 s"), 5000));
    const event = await Promise.race([snapshot, timeout]);
    return { listed, event };
  });
  assert.deepEqual(result.listed, { torrents: [] });
  assert.equal(result.event.event, "quillbrook://snapshot");
  assert.deepEqual(result.event.payload, { torrents: [] });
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

check("a torrent created and added through the page finishes and is announced", async (page) => {
  const folder = mkdtempSync(join(tmpdir(), "qb-seed-"));
  writeFileSync(join(folder, "song.flac"), Buffer.alloc(300_000, 7));
  const result = await page.evaluate(async (folder) => {
    const ipc = window.__QUILLBROOK_IPC__;
    const created = await ipc.invoke("create_torrent_file", {
      request: { sourcePath: `${folder}/song.flac`, outputPath: `${folder}/song.torrent`, trackers: [] },
    });
    const added = await ipc.invoke("add_torrent", {
      request: { source: { kind: "file", value: `${folder}/song.torrent` }, destination: folder, fileIndices: [] },
    });
    return { created, added };
  }, folder);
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
  const folder = mkdtempSync(join(tmpdir(), "qb-second-"));
  assert.equal(await secondLaunch(["a.torrent", "notes.txt"], folder), 0);
  assert.deepEqual(await take(), [join(folder, "a.torrent")]);
  await page.waitForFunction(() => window.__qbAnnounced === 3, null, { timeout: 5000 });
}, { bridgeOnly: true });

const browser = await chromium.launchPersistentContext(process.env.QB_PROFILE_DIR, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

let passed = 0;
let failed = 0;
try {
  for (const { name, body, bridgeOnly } of checks) {
    const page = await browser.newPage();
    // Nothing but the test host may be reached; `bridgeOnly` also keeps the page's
    // own scripts out.
    await page.route("**/*", (route) => {
      const url = route.request().url();
      const pageScript = /\/assets\/[^/]*\.js$/.test(new URL(url).pathname);
      return url.startsWith(origin) && !(bridgeOnly && pageScript) ? route.continue() : route.abort();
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
