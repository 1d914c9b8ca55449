// Every dialog and every state of the player, each opened from the filled list of the
// bridge stand-in as a user opens it. The checks of sizes and the screenshots go
// through the same table.
import { settle, useFixtureShell } from "./harness.mjs";
import { clipSubtitles, mediaClips, routeMedia } from "./media.mjs";

/** A folder 24 levels deep, whose last folder is the one that tells it apart. */
export const deepFolder = ["/home/you", ...Array.from({ length: 22 }, (_, i) => `level-${i + 1}`), "the-deciding-folder"].join("/");

/** Loads the page with the stand-in, the clips behind its stream URLs and `scheme`. */
export async function openList(page, baseUrl, { scheme = "light", tweak, argument } = {}) {
  const clips = mediaClips();
  await useFixtureShell(page, { tweak, argument });
  await routeMedia(page, { "1/0": clips.video, "1/1": clipSubtitles, "2/0": clips.audio });
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
  await page.goto(`${baseUrl}?appearance=${scheme}`);
  await page.locator(".torrent-row").first().waitFor();
}

const playing = (page) =>
  page.waitForFunction(() => document.querySelector("video, audio")?.currentTime > 0.4, null, { timeout: 15000 });

async function playFilm(page) {
  await page.getByRole("button", { name: "Play media from Open Film Collection 1080p" }).click();
  await page.getByRole("combobox", { name: "Subtitles" }).selectOption({ label: "EN" });
  await playing(page);
}

async function settingsSection(page, section) {
  await page.keyboard.press("Control+,");
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section }).click();
}

/** name, kind ("dialog" or "player") and the steps that open it. */
export const views = [
  {
    name: "add",
    kind: "dialog",
    open: (page) => page.keyboard.press("Control+o"),
  },
  {
    name: "add-review",
    kind: "dialog",
    async open(page) {
      await page.keyboard.press("Control+o");
      await page.locator("#magnet").fill(`magnet:?xt=urn:btih:${"ab".repeat(20)}`);
      await page.keyboard.press("Enter");
      await page.getByText("Ready to download").waitFor();
    },
  },
  {
    name: "create",
    kind: "dialog",
    async open(page) {
      await page.keyboard.press("Control+Shift+N");
      await page.getByRole("button", { name: /Choose a folder/ }).click();
      await page.getByRole("button", { name: "Fill popular" }).click();
    },
  },
  {
    name: "create-success",
    kind: "dialog",
    async open(page) {
      await page.keyboard.press("Control+Shift+N");
      await page.getByRole("button", { name: /Choose a folder/ }).click();
      await page.getByRole("button", { name: "Create torrent" }).click();
      await page.getByText("Torrent created").waitFor();
    },
  },
  ...["General", "Downloads", "Bandwidth", "Network", "Appearance", "Advanced"].map((section) => ({
    name: `settings-${section.toLowerCase()}`,
    kind: "dialog",
    open: (page) => settingsSection(page, section),
  })),
  { name: "player-video", kind: "player", open: playFilm },
  {
    name: "player-queue",
    kind: "player",
    async open(page) {
      await playFilm(page);
      await page.getByRole("button", { name: "Show media queue" }).click();
    },
  },
  {
    name: "player-fullscreen",
    kind: "player",
    async open(page) {
      await playFilm(page);
      await page.getByRole("button", { name: "Full screen" }).click();
      await page.locator(".media-player.is-fullscreen").waitFor();
    },
  },
  {
    name: "player-audio",
    kind: "player",
    async open(page) {
      await page.getByRole("button", { name: "Play media from Field Recordings, Vol. 2" }).click();
      await playing(page);
    },
  },
];

/** Opens `view` and waits until its sizes hold still. */
export async function show(page, view) {
  await view.open(page);
  await page.locator(view.kind === "dialog" ? ".modal" : ".media-player").last().waitFor();
  await settle(page);
}
