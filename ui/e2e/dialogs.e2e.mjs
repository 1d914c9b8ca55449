// The dialogs and the player in Debian's chromium with the bridge stand-in: all of them
// fit the smallest window, the keyboard focus stays in the open one, and long folder
// paths can be read whole.
// Usage: node e2e/dialogs.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { assertShownWhole, box, boxOf, browserSuite, inside, suiteArguments } from "./harness.mjs";
import { deepFolder, openList, show, views } from "./views.mjs";

const { baseUrl } = suiteArguments("dialogs.e2e.mjs");
const { check, finish } = await browserSuite(baseUrl);

// Whether a press at the middle of `locator` reaches it: it shows, and nothing covers it.
const reachable = (locator) =>
  locator.evaluate((element) => {
    const { x, y, width, height } = element.getBoundingClientRect();
    const hit = document.elementFromPoint(x + width / 2, y + height / 2);
    return width > 0 && height > 0 && hit !== null && element.contains(hit);
  });

// The window's minimum size.
const smallest = { width: 760, height: 560 };

await check("every dialog and the player fit a 760 × 560 window, their buttons within reach", async (page) => {
  await openList(page, baseUrl);
  const screen = [0, 0, smallest.width, smallest.height];
  for (const view of views) {
    await show(page, view);
    if (view.kind === "dialog") {
      const dialog = await box(page, ".modal");
      assert.ok(inside(dialog, screen), `${view.name}: the dialog lies in the window`);
      const footer = page.locator(".modal-footer");
      if ((await footer.count()) > 0) {
        assert.ok(inside(await box(page, ".modal-footer"), dialog), `${view.name}: the footer lies in the dialog`);
        for (const button of await footer.getByRole("button").all()) {
          assert.equal(await reachable(button), true, `${view.name}: "${await button.innerText()}" can be pressed`);
        }
      }
    } else {
      const player = await box(page, ".media-player");
      assert.ok(inside(player, screen), `${view.name}: the player lies in the window`);
      const controls = page.locator(".media-controls button, .media-controls select, .media-head button");
      for (const control of await controls.all()) {
        if (!(await control.isVisible())) continue;
        const name = await control.getAttribute("aria-label");
        assert.ok(inside(await boxOf(control), player), `${view.name}: ${name} lies in the player`);
        assert.equal(await reachable(control), true, `${view.name}: ${name} can be pressed`);
      }
    }
    await page.reload();
    await page.locator(".torrent-row").first().waitFor();
  }
  // The settings footer works: Save reaches the (refusing) stand-in, Cancel closes.
  await show(page, views.find((view) => view.name === "settings-general"));
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByRole("alert").waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.locator(".modal").count(), 0);
}, smallest);

await check("the settings' number boxes keep what is typed, key by key, and the save sends just that", async (page) => {
  await openList(page, baseUrl);
  const section = (name) =>
    page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name }).click();
  // Emptied first, then typed one character at a time, as a user types.
  const typeInto = async (label, text) => {
    const box = page.getByRole("spinbutton", { name: label });
    await box.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Backspace");
    await page.keyboard.type(text, { delay: 30 });
    return box;
  };
  await page.keyboard.press("Control+,");
  await section("Bandwidth");
  const limit = await typeInto("Global download limit", "12.5");
  assert.equal(await limit.inputValue(), "12.5");
  // Not a number at all: it shows as typed and is sent as no number, never as 0.
  const upload = await typeInto("Global upload limit", "25e");
  assert.equal(await upload.evaluate((box) => box.validity.badInput), true);
  await section("Network");
  const port = await typeInto("Listening port", "6881.5");
  assert.equal(await port.inputValue(), "6881.5");
  await section("Bandwidth");
  assert.equal(await limit.inputValue(), "12.5", "the typed text is still there after another section");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByRole("alert").waitFor();
  // As the shell's bridge sends them: JSON text.
  const saved = await page.evaluate(() =>
    JSON.parse(JSON.stringify(window.__QB_FIXTURE_SHELL__.argsOf("save_settings").map((args) => args.settings))),
  );
  assert.deepEqual(
    saved.map(({ downloadLimitKbps, uploadLimitKbps, listeningPort }) => [downloadLimitKbps, uploadLimitKbps, listeningPort]),
    [[12.5, null, 6881.5]],
  );
  assert.equal(await page.locator(".modal").count(), 1, "the refused save leaves the dialog open");
});

await check("a created torrent file is shown in its folder from the success view", async (page) => {
  await openList(page, baseUrl);
  await show(page, views.find((view) => view.name === "create-success"));
  await page.getByRole("button", { name: "Show in Folder" }).click();
  assert.deepEqual(
    await page.evaluate(() => window.__QB_FIXTURE_SHELL__.argsOf("plugin:opener|reveal_item_in_dir")),
    [{ paths: ["/home/you/Videos/Open Film Collection.torrent"] }],
  );
});

// Whether the focus lies in the last element `selector` finds: the dialog on top.
const focusIn = (page, selector) =>
  page.evaluate((within) => {
    const top = [...document.querySelectorAll(within)].at(-1);
    return top?.contains(document.activeElement) === true;
  }, selector);

async function tabAround(page, selector, what) {
  for (const key of [...Array(30).fill("Tab"), ...Array(30).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    assert.equal(await focusIn(page, selector), true, `${what}: the focus stays inside after ${key}`);
  }
}

await check("Tab keeps the focus in the open dialog, and closing gives it back", async (page) => {
  await openList(page, baseUrl);
  const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
  const gear = page.getByRole("button", { name: "Open settings" });
  await gear.click();
  assert.equal(await focusIn(page, ".modal"), true, "the focus moves into the dialog when it opens");
  await tabAround(page, ".modal", "settings");
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await focused(gear), true, "the focus is back on the gear button");
  // The settings dialog opened over the create dialog holds the focus until it closes.
  const create = page.getByRole("banner").getByRole("button", { name: "Create" });
  await create.click();
  await page.getByRole("button", { name: "Fill popular" }).focus();
  await page.keyboard.press("Control+,");
  await page.locator(".modal").nth(1).waitFor();
  await tabAround(page, ".modal", "settings over create");
  // Drawn after the create dialog, the settings dialog lies above it.
  await page.locator(".modal").nth(1).getByRole("button", { name: "Cancel" }).click();
  const fill = page.getByRole("button", { name: "Fill popular" });
  assert.equal(await focused(fill), true, "the focus is back in the create dialog");
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await focused(create), true, "the focus is back on the Create button");
  // The add dialog's magnet field keeps the focus it takes.
  await page.keyboard.press("Control+o");
  await page.waitForFunction(() => document.activeElement?.id === "magnet", null, { timeout: 5000 });
  await tabAround(page, ".modal", "add");
});

// The whole path shows in view, nothing of it cut off, and it is also the tooltip.
async function readable(page, selector) {
  await assertShownWhole(page.locator(selector), deepFolder, selector);
  assert.ok(inside(await box(page, selector), await box(page, ".modal")), `${selector}: the path lies in view`);
}

await check("long folder paths in the add, create and settings dialogs can be read whole", async (page) => {
  await openList(page, baseUrl, {
    tweak: (fixture, folder) => {
      const answer = fixture.answers.get_settings;
      fixture.answers.get_settings = () => ({ ...answer(), downloadLocation: folder });
      const pick = fixture.answers["plugin:dialog|open"];
      fixture.answers["plugin:dialog|open"] = (args) => (args.options?.directory ? folder : pick(args));
    },
    argument: deepFolder,
  });
  await show(page, views.find((view) => view.name === "create"));
  await readable(page, ".create-source-selected code");
  await page.reload();
  await page.locator(".torrent-row").first().waitFor();
  await show(page, views.find((view) => view.name === "add-review"));
  await readable(page, ".destination strong");
  await page.reload();
  await page.locator(".torrent-row").first().waitFor();
  await show(page, views.find((view) => view.name === "settings-downloads"));
  await readable(page, ".settings-folder small");
}, smallest);

await finish();
