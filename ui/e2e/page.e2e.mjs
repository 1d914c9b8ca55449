// Drives Debian's chromium against the built page served on 127.0.0.1 (preview
// mode: no shell bridge), then takes screenshots for a person to look at.
// Usage: node e2e/page.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserSuite, inside, settle, suiteArguments, useFixtureShell, viewOf } from "./harness.mjs";

const { baseUrl, artifacts } = suiteArguments("page.e2e.mjs");
const { check, finish } = await browserSuite(baseUrl);

const modalTitle = (page) => page.locator("#modal-title");
const bridgeMissing = "Error: The desktop shell's command bridge is not available";

await check("empty state in preview mode", async (page) => {
  await page.goto(baseUrl);
  await page.getByRole("heading", { name: "Your downloads, kept simple." }).waitFor();
  assert.equal(await page.locator(".torrent-row").count(), 0);
  assert.equal(await page.locator(".statusbar").innerText(), "Ready\n0 active");
  assert.equal(await page.getByRole("searchbox").count(), 0);
  assert.equal(await page.locator("html").getAttribute("class"), null, "the page starts light");
});

await check("shortcuts open the dialogs", async (page) => {
  await page.goto(baseUrl);
  await page.locator(".empty-state").waitFor();
  await page.keyboard.press("Control+o");
  assert.equal(await modalTitle(page).innerText(), "Add a torrent");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "magnet");
  await page.getByRole("button", { name: "Close" }).click();
  await page.keyboard.press("Control+Shift+N");
  assert.equal(await modalTitle(page).innerText(), "Create a torrent");
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.keyboard.press("Control+,");
  assert.equal(await modalTitle(page).innerText(), "Settings");
  // A press on the backdrop itself closes; a press inside the dialog does not.
  await page.locator(".modal-head h2").click();
  assert.equal(await page.locator(".modal").count(), 1);
  await page.mouse.click(8, 700);
  assert.equal(await page.locator(".modal").count(), 0);
});

await check("failing commands show their text", async (page) => {
  await page.goto(baseUrl);
  await page.getByRole("button", { name: "Add torrent" }).first().click();
  await page.locator("#magnet").fill("magnet:?xt=urn:btih:abc");
  await page.getByRole("button", { name: "Continue" }).click();
  assert.equal(await page.locator(".error-banner").innerText(), bridgeMissing);
  await page.getByRole("button", { name: "Close" }).click();
  await page.keyboard.press("Control+,");
  await page.getByRole("button", { name: "Save settings" }).click();
  assert.equal(await page.getByRole("alert").innerText(), bridgeMissing);
  assert.equal(await modalTitle(page).innerText(), "Settings", "the dialog stays open");
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.keyboard.press("Control+Shift+N");
  await page.getByRole("button", { name: /Choose a file/ }).click();
  assert.equal(await page.locator(".error-banner").innerText(), bridgeMissing);
});

async function shoot(page, name) {
  await page.waitForTimeout(400); // let the entry animations finish
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

for (const scheme of ["light", "dark"]) {
  await check(`dialogs and toast in preview mode, ${scheme}`, async (page) => {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.goto(baseUrl);
    await page.locator(".empty-state").waitFor();
    await shoot(page, `${scheme}-empty-1040`);
    await page.keyboard.press("Control+o");
    await shoot(page, `${scheme}-add-1040`);
    await page.getByRole("button", { name: "Close" }).click();
    await page.keyboard.press("Control+Shift+N");
    await page.locator("textarea").fill("udp://tracker.example.org:1337/announce");
    await page.getByRole("button", { name: "Fill popular" }).click();
    await shoot(page, `${scheme}-create-1040`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Appearance" }).click();
    await page.getByRole("button", { name: "Save settings" }).click();
    await shoot(page, `${scheme}-settings-toast-1040`);
  });
  await check(`list, panel, narrow layouts and player with a bridge stand-in, ${scheme}`, async (page) => {
    await useFixtureShell(page);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(`${baseUrl}?appearance=${scheme}`);
    await page.locator(".torrent-row").first().waitFor();
    assert.equal(await page.locator("html").evaluate((el) => el.classList.contains("dark")), scheme === "dark");
    assert.deepEqual(
      [await page.locator(".row-speed").first().isVisible(), await page.locator(".row-play span").first().isVisible()],
      [true, true],
    );
    // Reduced motion: the seeding bar's sweep lasts no time at all.
    const sweep = await page
      .locator(".progress-track.seeding")
      .evaluate((el) => getComputedStyle(el, "::after").animationDuration);
    assert.equal(sweep, "1e-05s");
    await shoot(page, `${scheme}-list-1040`);
    await page.locator(".torrent-row").first().click();
    await page.locator(".detail-panel").waitFor();
    await page.getByText("Feature.mkv").waitFor();
    await shoot(page, `${scheme}-panel-1040`);
    const shown = (selector) => page.locator(selector).first().isVisible();
    const columns = async () => [await shown(".row-progress"), await shown(".row-speed"), await shown(".row-play span")];
    // With the panel open a row keeps its name, play, pause and menu at any width.
    assert.deepEqual(await columns(), [false, false, false]);
    await page.setViewportSize({ width: 880, height: 720 });
    assert.deepEqual(await columns(), [false, false, false]);
    await settle(page);
    assert.equal(await page.locator(".detail-panel").evaluate((el) => el.getBoundingClientRect().width), 330);
    await shoot(page, `${scheme}-panel-880`);
    await page.keyboard.press("Escape");
    // At 900 px or less the speed column goes and Play shows its icon only.
    assert.deepEqual(await columns(), [true, false, false]);
    await shoot(page, `${scheme}-list-880`);
    await page.keyboard.press("Control+,");
    await shoot(page, `${scheme}-settings-880`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.setViewportSize({ width: 1040, height: 720 });
    await page.keyboard.press("Control+o");
    await page.locator("#magnet").fill("magnet:?xt=urn:btih:" + "ab".repeat(20));
    await page.keyboard.press("Enter");
    await page.getByText("Ready to download").waitFor();
    await page.getByRole("checkbox").nth(3).uncheck({ force: true });
    assert.equal(await page.locator(".review-title small").innerText(), "559.8 MB · 4 of 5 files");
    await shoot(page, `${scheme}-review-1040`);
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "Play media from Open Film Collection 1080p" }).click();
    await page.locator(".media-error").waitFor();
    assert.equal(
      await page.locator(".media-error").innerText(),
      "Playback unavailable\nThis video format or codec is not supported on this system.",
    );
    await shoot(page, `${scheme}-player-video-1040`);
    // Window full screen: the player covers the whole viewport, not the backdrop's inner box.
    await page.getByRole("button", { name: "Full screen" }).click();
    await page.locator(".media-player.is-fullscreen").waitFor();
    await settle(page);
    assert.deepEqual(
      await page.locator(".media-player").evaluate((el) => {
        const { x, y, width, height } = el.getBoundingClientRect();
        return [x, y, width, height];
      }),
      [0, 0, 1040, 720],
    );
    await shoot(page, `${scheme}-player-fullscreen-1040`);
    await page.keyboard.press("Escape");
    await page.locator(".media-player:not(.is-fullscreen)").waitFor();
    await page.getByRole("button", { name: "Close player" }).click();
    await page.getByRole("button", { name: "Play media from Field Recordings, Vol. 2" }).click();
    await page.locator(".media-audio").waitFor();
    await page.locator(".media-error").waitFor();
    assert.equal(
      await page.locator(".media-error").innerText(),
      "Playback unavailable\nThis audio format or codec is not supported on this system.",
    );
    await shoot(page, `${scheme}-player-audio-1040`);
  });
}

// A generated library behind the bridge stand-in: `torrents` torrents, and an
// inspection that answers a torrent of `files` files.
async function openLibrary(page, library) {
  await useFixtureShell(page, { library });
  await page.goto(baseUrl);
  await page.locator(".torrent-row").first().waitFor();
}
const callsOf = (page, cmd) => page.evaluate((name) => window.__QB_FIXTURE_SHELL__.argsOf(name), cmd);

await check("a 5,000-torrent list: the last row's pause and menu, and the keyboard past the drawn rows", async (page) => {
  await openLibrary(page, { torrents: 5000 });
  const list = page.locator(".torrent-list");
  const rows = page.locator(".torrent-row");
  // Only the rows in view and a few beyond it are in the page, and each tells its place.
  assert.ok((await rows.count()) < 40, `${await rows.count()} rows drawn`);
  assert.deepEqual(
    await rows.first().evaluate((row) => [row.getAttribute("aria-posinset"), row.getAttribute("aria-setsize")]),
    ["1", "5000"],
  );

  await list.evaluate((element) => {
    element.scrollTop = element.scrollHeight;
  });
  const last = page.locator(".torrent-row[aria-posinset='5000']");
  await last.waitFor();
  assert.equal(await last.locator(".torrent-name strong").innerText(), "Library 05000 1080p film");
  const listBox = await list.boundingBox();
  const lastBox = await last.boundingBox();
  assert.ok(lastBox.y + lastBox.height <= listBox.y + listBox.height + 1, "the last row is in view");

  // Torrent 5,000 is live and not finished: its button pauses it, and the list refresh shows it paused.
  await last.hover();
  await last.getByRole("button", { name: "Pause torrent" }).click();
  await last.getByRole("button", { name: "Resume torrent" }).waitFor();
  assert.deepEqual(await callsOf(page, "pause_torrent"), [{ id: 5000 }]);
  assert.equal(await page.locator(".detail-panel").count(), 0, "the click did not select the row");

  await last.getByRole("button", { name: "More torrent actions" }).click();
  const menu = last.locator(".context-menu");
  await menu.waitFor();
  // With no room below the last row, the menu opens above its button, in view as it is.
  const menuBox = await menu.boundingBox();
  assert.equal(Math.round(menuBox.width), 205);
  assert.ok(
    inside([menuBox.x, menuBox.y, menuBox.width, menuBox.height], await viewOf(list)),
    "the whole menu lies in the list's view",
  );
  assert.ok(menuBox.y + menuBox.height <= (await last.getByRole("button", { name: "More torrent actions" }).boundingBox()).y);
  // The menu lies above every row: what is drawn at its middle is the menu itself.
  assert.ok(
    await menu.evaluate((element) => {
      const box = element.getBoundingClientRect();
      return element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
    }),
    "the menu is not covered",
  );
  page.once("dialog", (dialog) => dialog.accept());
  await menu.getByRole("button", { name: "Remove", exact: true }).click();
  await page.locator(".torrent-row[aria-setsize='4999']").first().waitFor();
  assert.deepEqual(await callsOf(page, "remove_torrent"), [{ id: 5000, deleteFiles: false }]);
  assert.equal(await page.locator(".torrent-row[aria-posinset='5000']").count(), 0);

  // Tab walks from the first row through rows that were not drawn when it started.
  await list.evaluate((element) => {
    element.scrollTop = 0;
  });
  await page.locator(".torrent-row[aria-posinset='1']").focus();
  const focusedPlace = () => page.evaluate(() => document.activeElement?.closest(".torrent-row")?.getAttribute("aria-posinset"));
  let place = await focusedPlace();
  for (let presses = 0; presses < 400 && Number(place) < 60; presses += 1) {
    await page.keyboard.press("Tab");
    place = await focusedPlace();
  }
  assert.equal(place, "60", "Tab reached row 60");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedPlace(), "59", "Shift+Tab goes back a row");
  // The focused row stays in the page while the list scrolls away from it, and Enter selects it.
  await list.evaluate((element) => {
    element.scrollTop = element.scrollHeight / 2;
  });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await focusedPlace(), "59");
  for (let presses = 0; presses < 3; presses += 1) await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedPlace(), "58");
  await page.keyboard.press("Enter");
  await page.locator(".detail-panel h2").waitFor();
  assert.equal(await page.locator(".detail-panel h2").innerText(), "Library 00058 lecture series");

  // Scrolled to the end of "All", a narrower segment shows its last rows in the very
  // next frame, before the browser reports the scroll it clamped.
  await page.keyboard.press("Escape");
  const inView = await page.evaluate(async () => {
    const list = document.querySelector(".torrent-list");
    list.scrollTop = list.scrollHeight;
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    document.querySelector(".segments button:nth-child(3)").click();
    await new Promise((done) => requestAnimationFrame(done));
    const view = list.getBoundingClientRect();
    return [...list.querySelectorAll(".torrent-row")].filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    }).length;
  });
  assert.ok(inView >= 5, `${inView} rows in view right after the switch`);
});

await check("a torrent of 10,000 files: reviewed and started with a selection", async (page) => {
  await openLibrary(page, { torrents: 20, files: 10000 });
  await page.keyboard.press("Control+o");
  await page.locator("#magnet").fill("magnet:?xt=urn:btih:" + "ab".repeat(20));
  await page.keyboard.press("Enter");
  await page.getByText("Ready to download").waitFor();
  const summary = page.locator(".review-title small");
  assert.match(await summary.innerText(), / · 10000 of 10000 files$/);
  assert.ok((await page.locator(".file-row").count()) < 40, "only the files in view are in the page");
  await page.getByRole("button", { name: "Deselect all" }).click();
  assert.equal(await summary.innerText(), "0 B · 0 of 10000 files");
  assert.equal(await page.getByRole("button", { name: "Start download" }).isDisabled(), true);

  // The last file, then one in the middle: the order of ticking is the order sent.
  const fileList = page.locator(".file-list");
  await fileList.evaluate((element) => {
    element.scrollTop = element.scrollHeight;
  });
  await page.getByText("Track 09999.flac").click();
  await fileList.evaluate((element) => {
    element.scrollTop = element.scrollHeight / 2;
  });
  await page.getByText("Track 05000.flac").click();
  assert.equal(await summary.innerText(), "16.2 MB · 2 of 10000 files");
  await page.getByText("Track 05000.flac").click();
  await page.getByText("Track 05001.flac").click();
  await page.getByRole("button", { name: "Start download" }).click();
  await page.locator(".modal").waitFor({ state: "detached" });
  assert.deepEqual(await callsOf(page, "add_torrent"), [
    {
      request: {
        source: { kind: "magnet", value: "magnet:?xt=urn:btih:" + "ab".repeat(20) },
        destination: "/home/you/Downloads",
        fileIndices: [9999, 5001],
      },
    },
  ]);
});

await check("a torrent of 10,000 files in the detail panel: the last file scrolled to and played", async (page) => {
  await openLibrary(page, { torrents: 20, detailFiles: 10000 });
  await page.locator(".torrent-row[aria-posinset='1'] .torrent-name").click();
  const files = page.getByRole("list", { name: "Files" });
  const lines = files.getByRole("listitem");
  await lines.first().waitFor();
  assert.ok((await lines.count()) < 60, `${await lines.count()} file lines drawn`);
  assert.deepEqual(
    await lines.first().evaluate((line) => [line.getAttribute("aria-posinset"), line.getAttribute("aria-setsize")]),
    ["1", "10000"],
  );

  // The files lie below the figures in the panel's scrolling area, which scrolls them.
  const scroll = page.locator(".detail-scroll");
  await scroll.evaluate((element) => {
    element.scrollTop = element.scrollHeight;
  });
  const last = files.locator("[aria-posinset='10000']");
  await last.waitFor();
  const name = "Library 00001 album/Disc 00099/Track 09999.flac";
  assert.equal(await last.locator(".detail-file.playable .detail-file-name").innerText(), name);
  const inView = async () => {
    const view = await scroll.boundingBox();
    const box = await last.boundingBox();
    return box.y >= view.y && box.y + box.height <= view.y + view.height + 1;
  };
  assert.ok(await inView(), "the last file is in view");
  assert.ok((await lines.count()) < 60, `${await lines.count()} file lines drawn at the end`);

  // A snapshot that shows progress brings new details; the scrolled tab stays where it is.
  const asked = (await callsOf(page, "torrent_details")).length;
  await page.evaluate(() => {
    const shell = window.__QB_FIXTURE_SHELL__;
    const first = shell.torrents[0];
    first.stats = { ...first.stats, progress_bytes: first.stats.progress_bytes + 1 };
    shell.emit("quillbrook://snapshot", JSON.parse(JSON.stringify({ torrents: shell.torrents })));
  });
  await page.waitForFunction((count) => window.__QB_FIXTURE_SHELL__.argsOf("torrent_details").length > count, asked);
  await settle(page);
  assert.ok(await inView(), "the last file is still in view after new details");

  // The keyboard: the focused file stays in the page while the panel scrolls away from
  // it, and Tab from it reaches the next file's play button.
  const focusedFile = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
  const before = "Library 00001 album/Disc 00099/Track 09998.flac";
  await last.getByRole("button", { name: `Play ${name}` }).focus();
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedFile(), `Play ${before}`);
  await scroll.evaluate((element) => {
    element.scrollTop = 0;
  });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await focusedFile(), `Play ${before}`, "the focused file is still in the page");
  assert.ok((await lines.count()) < 60, `${await lines.count()} file lines drawn at the top`);
  await page.keyboard.press("Tab");
  assert.equal(await focusedFile(), `Play ${name}`);
  assert.ok(await inView(), "the focused last file is scrolled into view");

  await last.getByRole("button", { name: `Play ${name}` }).click();
  await page.getByRole("dialog", { name: `Playing ${name}` }).waitFor();
  assert.deepEqual((await callsOf(page, "media_stream_url")).at(-1), { id: 1, fileId: 9999 });
});

await finish();
