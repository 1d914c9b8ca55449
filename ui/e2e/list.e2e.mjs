// The list and the detail panel in Debian's chromium with the bridge stand-in: a row's
// menu, the Files tab's names, a long save location and what animates at rest. The row
// menu's fault shows only here: the page redraws between the handlers of one click,
// which the unit tests' environment never does.
// Usage: node e2e/list.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import {
  assertShownWhole,
  box,
  boxOf,
  browserSuite,
  inside,
  settle,
  suiteArguments,
  useFixtureShell,
  viewOf,
} from "./harness.mjs";
import { deepFolder, openList } from "./views.mjs";

const { baseUrl } = suiteArguments("list.e2e.mjs");
const { check, finish } = await browserSuite(baseUrl);

const panel = (page) => page.locator(".detail-panel");

await check("a row's menu opens and is used without selecting the row", async (page) => {
  await openList(page, baseUrl);
  const row = page.locator(".torrent-row").nth(2);
  const menu = row.getByRole("button", { name: "More torrent actions" });
  await row.hover();
  await menu.click();
  await row.locator(".context-menu").waitFor();
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  await settle(page);
  assert.equal(await panel(page).count(), 0, "no detail panel opens");
  assert.equal(await row.evaluate((el) => el.classList.contains("selected")), false, "the row is not selected");
  assert.deepEqual(await row.locator(".context-menu button").allInnerTexts(), [
    "Show in Folder",
    "Copy magnet link",
    "Remove",
    "Remove and delete files",
  ]);
  await row.getByRole("button", { name: "Show in Folder" }).click();
  assert.deepEqual(
    await page.evaluate(() => window.__QB_FIXTURE_SHELL__.argsOf("plugin:opener|reveal_item_in_dir")),
    [{ paths: ["/home/you/Downloads"] }],
  );
  await row.getByRole("button", { name: "Copy magnet link" }).click();
  await settle(page);
  assert.equal(await panel(page).count(), 0, "an entry of the menu does not select the row either");
  await menu.click();
  await row.locator(".context-menu").waitFor({ state: "detached" });
  assert.equal(await panel(page).count(), 0, "closing the menu does not select the row");
  // A click on the row itself does select it.
  await row.locator(".torrent-name").click();
  await panel(page).waitFor();
});

// The list area keeps to the space beside the panel: its toolbar, rows and status bar
// lie within it, and what is drawn at the panel's own texts is the panel.
for (const [width, height] of [
  [760, 560],
  [1040, 720],
]) {
  await check(`with the panel open at ${width} × ${height} the list area keeps beside it`, async (page) => {
    await openList(page, baseUrl);
    await page.locator(".torrent-row").first().locator(".torrent-name").click();
    await panel(page).locator("h2").waitFor();
    await settle(page);
    const main = await box(page, ".main-view");
    const panelBox = await box(page, ".detail-panel");
    assert.ok(main[0] + main[2] <= panelBox[0] + 1, `the main view ends at ${main[0] + main[2]}, the panel starts at ${panelBox[0]}`);
    const parts = [".toolbar", ".segments", ".search", ".torrent-list", ".statusbar", ".statusbar > span:last-child"];
    for (const selector of parts) {
      assert.ok(inside(await box(page, selector), main), `${selector} lies in the main view`);
    }
    for (const row of await page.locator(".torrent-row").all()) {
      assert.ok(inside(await boxOf(row), main), `${await row.locator("strong").innerText()}: the row lies in the main view`);
    }
    assert.ok((await box(page, ".search input"))[2] >= 60, "the search box still takes a word");
    assert.equal(await page.locator(".statusbar > span:last-child").innerText(), "2 active");
    for (const selector of [".detail-scroll h2", ".detail-hash"]) {
      const uncovered = await page.locator(selector).evaluate((element) => {
        const { left, top, height: h } = element.getBoundingClientRect();
        return element.contains(document.elementFromPoint(left + 1, top + h / 2));
      });
      assert.equal(uncovered, true, `${selector}: its first character is the panel's own`);
    }
  }, { width, height });
}

for (const [width, height] of [
  [760, 560],
  [1040, 720],
]) {
  await check(`at ${width} × ${height} every row's menu opens wholly in the list's view`, async (page) => {
    await openList(page, baseUrl);
    const rows = page.locator(".torrent-row");
    const directions = [];
    for (let index = 0; index < (await rows.count()); index += 1) {
      const row = rows.nth(index);
      await row.scrollIntoViewIfNeeded();
      const button = row.getByRole("button", { name: "More torrent actions" });
      await row.hover();
      await button.click();
      const menu = row.locator(".context-menu");
      await menu.waitFor();
      const scrolled = await page.locator(".torrent-list").evaluate((element) => element.scrollTop);
      const menuBox = await boxOf(menu);
      assert.ok(inside(menuBox, await viewOf(page.locator(".torrent-list"))), `row ${index + 1}: the menu lies in view`);
      directions.push(menuBox[1] < (await boxOf(button))[1] ? "up" : "down");
      assert.equal(await page.locator(".torrent-list").evaluate((element) => element.scrollTop), scrolled, "nothing scrolled");
      await button.click();
      await menu.waitFor({ state: "detached" });
    }
    assert.equal(directions[0], "down", "the first row's menu opens below it");
    if (height === 560) assert.equal(directions.at(-1), "up", "the last row's menu opens above it");
  }, { width, height });
}

await check("a row whose details failed gets its Play button from the next snapshot, an equal one too", async (page) => {
  await openList(page, baseUrl, {
    tweak: (fixture) => {
      const answer = fixture.answers.torrent_details;
      let failed = false;
      fixture.answers.torrent_details = (args) => {
        if (args.id === 1 && !failed) {
          failed = true;
          throw "Could not read torrent details: the engine is busy";
        }
        return answer(args);
      };
    },
  });
  const play = page.getByRole("button", { name: "Play media from Open Film Collection 1080p" });
  await page.getByRole("button", { name: "Play media from Field Recordings, Vol. 2" }).waitFor();
  await settle(page);
  assert.equal(await play.count(), 0, "no Play button while its details are missing");
  // A library at rest: the snapshot holds exactly what the page shows.
  await page.evaluate(() => {
    const shell = window.__QB_FIXTURE_SHELL__;
    shell.emit("quillbrook://snapshot", JSON.parse(JSON.stringify({ torrents: shell.torrents })));
  });
  await play.waitFor({ timeout: 5000 });
  const asked = await page.evaluate(() => window.__QB_FIXTURE_SHELL__.argsOf("torrent_details").filter((args) => args.id === 1));
  assert.equal(asked.length, 2);
});

await check("the toolbar and the status bar show the first list at once, before its rows' details are in", async (page) => {
  // What the page shows in the first frame after the list is answered; the details of
  // the rows, asked once the list is in, are applied in a later frame.
  await openList(page, baseUrl, {
    tweak: (fixture) => {
      const answer = fixture.answers.list_torrents;
      fixture.answers.list_torrents = () => {
        requestAnimationFrame(() => {
          window.__firstPicture = {
            segments: [...document.querySelectorAll(".segments button")].map((button) => button.textContent),
            search: document.querySelector(".search input") !== null,
            status: document.querySelector(".statusbar").innerText,
            rows: document.querySelectorAll(".torrent-row").length,
          };
        });
        // The first frame that shows rows: how many, and how many Play buttons.
        const watch = (frames) =>
          requestAnimationFrame(() => {
            const rows = document.querySelectorAll(".torrent-row").length;
            if (rows > 0) window.__firstRows = { rows, play: document.querySelectorAll(".row-play").length };
            else if (frames > 0) watch(frames - 1);
          });
        watch(600);
        return answer();
      };
    },
  });
  assert.deepEqual(await page.evaluate(() => window.__firstPicture), {
    segments: ["all6", "downloading1", "completed2"],
    search: true,
    status: "Connected\n2 active",
    rows: 0,
  });
  // The rows then come in one picture, with their Play buttons.
  await page.waitForFunction(() => window.__firstRows !== undefined, null, { timeout: 5000 });
  assert.deepEqual(await page.evaluate(() => window.__firstRows), { rows: 6, play: 5 });
});

await check("the Files tab's names share one left edge", async (page) => {
  await openList(page, baseUrl);
  await page.locator(".torrent-row").first().locator(".torrent-name").click();
  const names = panel(page).locator(".detail-file-name");
  await names.first().waitFor();
  // The film, its subtitles, an extra video and a text file: two of them cannot play.
  assert.equal(await panel(page).locator(".detail-file.playable").count(), 2);
  assert.equal(await panel(page).locator(".detail-file:not(.playable)").count(), 2);
  const edges = await names.evaluateAll((spans) => spans.map((span) => span.getBoundingClientRect().left));
  assert.equal(edges.length, 4);
  assert.deepEqual(new Set(edges).size, 1, `the names start at ${edges.join(", ")}`);
});

await check("a long save location in the detail panel can be read whole", async (page) => {
  await openList(page, baseUrl, {
    tweak: (fixture, folder) => {
      fixture.torrents[0].output_folder = folder;
    },
    argument: deepFolder,
  });
  await page.locator(".torrent-row").first().locator(".torrent-name").click();
  const path = panel(page).locator(".location-block div > span");
  await path.waitFor();
  await assertShownWhole(path, deepFolder, "the save location");
  assert.ok(inside(await box(page, ".location-block div > span"), await box(page, ".location-block")));
});

await check("at rest nothing animates: a seeding torrent's signals move only while it sends", async (page) => {
  await useFixtureShell(page);
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await page.goto(baseUrl);
  await page.locator(".torrent-row").first().waitFor();
  const running = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((animation) => animation.playState === "running")
        .map((animation) => animation.animationName ?? animation.transitionProperty)
        .sort(),
    );
  // The fixture's one seeding torrent sends 0.74 MiB/s: its mark pulses and its bar moves.
  await page.waitForFunction(() => document.getAnimations().length >= 2);
  assert.deepEqual(await running(), ["seed-pulse", "seed-transfer"]);
  // The same library with nothing going out: a snapshot in which it sends nothing.
  await page.evaluate(() => {
    const shell = window.__QB_FIXTURE_SHELL__;
    const torrents = shell.torrents.map((t) =>
      t.stats.finished && t.stats.state === "live" ? { ...t, stats: { ...t.stats, live: shell.live(0, 0, null) } } : t,
    );
    shell.emit("quillbrook://snapshot", { torrents });
  });
  await page.locator(".status-mark.seeding:not(.sending)").waitFor();
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"), null, {
    timeout: 5000,
  });
  assert.deepEqual(await running(), []);
  assert.equal(await page.locator(".status-mark.seeding").count(), 1, "the seeding row keeps its look");
});

await finish();
