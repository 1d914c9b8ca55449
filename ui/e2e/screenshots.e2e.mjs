// Screenshots of every dialog and every state of the player, in the light and the dark
// theme, at the window's smallest size, its default size and a large one, for a person
// to look at: "{scheme}-{view}-{width}x{height}.png" in the artifact folder.
// Usage: node e2e/screenshots.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserSuite, suiteArguments } from "./harness.mjs";
import { openList, show, views } from "./views.mjs";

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

await finish();
