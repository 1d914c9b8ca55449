// Screenshots of every dialog and every state of the player, in the light and the dark
// theme, at the window's smallest size, its default size and a large one, for a person
// to look at: "{scheme}-{view}-{width}x{height}.png" in the artifact folder.
// Usage: node e2e/screenshots.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserSuite, settle, suiteArguments } from "./harness.mjs";
import { deepFolder, openList, show, views } from "./views.mjs";

const { baseUrl, artifacts } = suiteArguments("screenshots.e2e.mjs");
const { check, finish } = await browserSuite(baseUrl);

const sizes = [
  [760, 560],
  [1040, 720],
  [1600, 1000],
];

for (const scheme of ["light", "dark"]) {
  for (const [width, height] of sizes) {
    await check(`every dialog and the player, ${scheme}, ${width} × ${height}`, async (page) => {
      await openList(page, baseUrl, { scheme });
      assert.equal(await page.locator("html").evaluate((el) => el.classList.contains("dark")), scheme === "dark");
      for (const view of views) {
        await show(page, view);
        await page.screenshot({ path: join(artifacts, `${scheme}-${view.name}-${width}x${height}.png`) });
        await page.reload();
        await page.locator(".torrent-row").first().waitFor();
      }
    }, { width, height });
  }
}

// States of the main screen and its dialogs that fit the smallest window only with
// care: the panel beside the list, the last row's menu, a long source path and typed
// settings numbers.
const scenes = [
  {
    name: "list-panel",
    async open(page) {
      await page.locator(".torrent-row").first().locator(".torrent-name").click();
      await page.locator(".detail-panel h2").waitFor();
    },
  },
  {
    name: "list-last-menu",
    async open(page) {
      await page.locator(".torrent-list").evaluate((list) => {
        list.scrollTop = list.scrollHeight;
      });
      const row = page.locator(".torrent-row").last();
      await row.hover();
      await row.getByRole("button", { name: "More torrent actions" }).click();
      await row.locator(".context-menu").waitFor();
    },
  },
  {
    name: "create-long-path",
    tweak: (fixture, folder) => {
      const pick = fixture.answers["plugin:dialog|open"];
      fixture.answers["plugin:dialog|open"] = (args) => (args.options?.directory ? folder : pick(args));
    },
    argument: deepFolder,
    open: (page) => show(page, views.find((view) => view.name === "create")),
  },
  {
    name: "settings-typed",
    async open(page) {
      await show(page, views.find((view) => view.name === "settings-bandwidth"));
      await page.getByRole("spinbutton", { name: "Global download limit" }).click();
      await page.keyboard.press("Control+a");
      await page.keyboard.type("12.5", { delay: 30 });
    },
  },
];

for (const scheme of ["light", "dark"]) {
  for (const [width, height] of sizes.slice(0, 2)) {
    for (const scene of scenes) {
      await check(`${scene.name}, ${scheme}, ${width} × ${height}`, async (page) => {
        await openList(page, baseUrl, { scheme, tweak: scene.tweak, argument: scene.argument });
        await scene.open(page);
        await settle(page);
        await page.screenshot({ path: join(artifacts, `${scheme}-${scene.name}-${width}x${height}.png`) });
      }, { width, height });
    }
  }
}

await finish();
