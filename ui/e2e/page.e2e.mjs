// Drives Debian's chromium against the built page served on 127.0.0.1 (preview
// mode: no shell bridge), then takes screenshots for a person to look at.
// Usage: node e2e/page.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { browserSuite, settle, suiteArguments, useFixtureShell } from "./harness.mjs";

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
      "Playback unavailable\nThis video format or codec is not supported by macOS.",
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
    await shoot(page, `${scheme}-player-audio-1040`);
  });
}

await finish();
