// The media player in Debian's chromium, with the bridge stand-in and real clips behind
// its stream URLs: long titles, full screen in the light theme, subtitle cues over the
// floating controls, the buffering note, a paused torrent and the keyboard focus.
// Usage: node e2e/player.e2e.mjs <base-url> <artifact-folder>
import assert from "node:assert/strict";
import { box, browserSuite, inside, settle, suiteArguments, useFixtureShell } from "./harness.mjs";
import { clipSubtitles, mediaClips, routeMedia } from "./media.mjs";

const { baseUrl } = suiteArguments("player.e2e.mjs");
const { check, finish } = await browserSuite(baseUrl);
const clips = mediaClips();

const film = "Open Film Collection 1080p";
const longName = `${"A very long film title that goes on ".repeat(6)}and on.mkv`.slice(-200);
assert.equal(longName.length, 200);

// The film torrent's files (0 the film, 1 its English subtitles), with the film's name
// replaced when `filmName` is given.
function renameFilm(fixture, filmName) {
  if (!filmName) return;
  const answer = fixture.answers.torrent_details;
  fixture.answers.torrent_details = (args) => {
    const details = answer(args);
    if (args.id === 1) details.files[0] = fixture.file(`Open Film Collection/${filmName}`, details.files[0].length);
    return details;
  };
}

async function openFilm(page, { filmName, scheme = "light" } = {}) {
  await useFixtureShell(page, { tweak: renameFilm, argument: filmName });
  await routeMedia(page, { "1/0": clips.video, "1/1": clipSubtitles });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.goto(`${baseUrl}?appearance=${scheme}`);
  await page.getByRole("button", { name: `Play media from ${film}` }).click();
  await page.locator(".media-player").waitFor();
}

const video = (page, read) => page.locator("video").evaluate(read);
const playedPast = (page, seconds) =>
  page.waitForFunction((at) => document.querySelector("video")?.currentTime > at, seconds, { timeout: 15000 });

await check("a 200-character file name leaves every control inside the player", async (page) => {
  await openFilm(page, { filmName: longName });
  for (const [width, height] of [[1040, 720], [760, 560]]) {
    await page.setViewportSize({ width, height });
    await settle(page);
    const player = await box(page, ".media-player");
    assert.ok(inside(player, [0, 0, width, height]), `the player lies in the window at ${width} × ${height}`);
    for (const control of ["Close player", "Show media queue", "Playback speed", "Mute", "Full screen"]) {
      const where = await box(page, `[aria-label="${control}"]`);
      assert.ok(inside(where, player), `${control} lies inside the player at ${width} × ${height}`);
    }
    const title = page.locator(".media-title strong");
    assert.equal(await title.evaluate((el) => el.scrollWidth > el.clientWidth), true, "the title is cut");
  }
  await page.getByRole("button", { name: "Close player" }).click();
  await page.locator(".media-backdrop").waitFor({ state: "detached" });
});

await check("a long audio title keeps the note circle and the waveform centred", async (page) => {
  // The audio torrent's one file is named after the torrent.
  const name = longName.replace(/\.mkv$/, "");
  await useFixtureShell(page, {
    tweak: (fixture, torrentName) => {
      fixture.torrents[1].name = torrentName;
    },
    argument: name,
  });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.goto(baseUrl);
  await page.getByRole("button", { name: `Play media from ${name}` }).click();
  await page.locator(".media-audio").waitFor();
  await settle(page);
  const centre = async (selector) => {
    const [x, , width] = await box(page, selector);
    return x + width / 2;
  };
  const stage = await centre(".media-stage");
  assert.ok(Math.abs((await centre(".audio-orbit")) - stage) < 1, "the note circle is centred");
  assert.ok(Math.abs((await centre(".audio-visual canvas")) - stage) < 1, "the waveform is centred");
  assert.ok(inside(await box(page, '[aria-label="Close player"]'), await box(page, ".media-player")));
});

// WCAG contrast of a text colour over a background colour, each "rgb(…)" or "rgba(…)",
// the background laid over black (the full-screen stage and its gradient).
function contrast(text, background) {
  const parse = (colour) => colour.match(/[\d.]+/g).map(Number);
  const over = ([r, g, b, a = 1], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a)];
  const ground = over(parse(background), [0, 0, 0]);
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [lighter, darker] = [luminance(over(parse(text), ground)), luminance(ground)].sort((a, b) => b - a);
  return (lighter + 0.05) / (darker + 0.05);
}

async function enterFullScreen(page) {
  await page.getByRole("button", { name: "Full screen" }).click();
  await page.locator(".media-player.is-fullscreen").waitFor();
  await settle(page);
}

await check("in full screen with the light theme the selectors and the volume stand out", async (page) => {
  await openFilm(page);
  await page.getByRole("combobox", { name: "Subtitles" }).waitFor();
  await enterFullScreen(page);
  assert.equal(await page.locator("html").getAttribute("class"), null, "the page is light");
  for (const name of ["Subtitles", "Playback speed"]) {
    const [color, background] = await page
      .getByRole("combobox", { name })
      .evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
    const ratio = contrast(color, background);
    assert.ok(ratio >= 4.5, `${name}: ${color} on ${background} has a contrast of ${ratio.toFixed(2)}`);
  }
  // A control's part against what lies behind it needs 3:1.
  const accent = await page.getByRole("slider", { name: "Volume" }).evaluate((el) => getComputedStyle(el).accentColor);
  const ratio = contrast(accent, "rgb(0, 0, 0)");
  assert.ok(ratio >= 3, `the volume's ${accent} on the dark controls has a contrast of ${ratio.toFixed(2)}`);
});

// The box of the first shown subtitle cue, from the video's own shadow tree, which only
// the browser's protocol reaches: [x, y, width, height], or null while none shows.
async function cueBox(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
    const pending = [root];
    while (pending.length > 0) {
      const node = pending.pop();
      const attributes = node.attributes ?? [];
      for (let i = 0; i < attributes.length; i += 2) {
        if (attributes[i] === "pseudo" && attributes[i + 1] === "cue") {
          const { model } = await cdp.send("DOM.getBoxModel", { nodeId: node.nodeId });
          const [x, y, right, , , bottom] = model.border;
          return [x, y, right - x, bottom - y];
        }
      }
      pending.push(...(node.children ?? []), ...(node.shadowRoots ?? []));
    }
    return null;
  } finally {
    await cdp.detach();
  }
}

async function shownCue(page) {
  for (let attempt = 0; attempt < 50; attempt += 1) {
    const cue = await cueBox(page);
    if (cue) return cue;
    await page.waitForTimeout(100);
  }
  throw new Error("no subtitle cue shows");
}

await check("subtitle cues show above the floating controls in full screen", async (page) => {
  await openFilm(page);
  await page.getByRole("combobox", { name: "Subtitles" }).selectOption({ label: "EN" });
  await playedPast(page, 0.2);
  const inPlayer = await shownCue(page);
  assert.ok(inside(inPlayer, await box(page, ".media-stage")), "the cue shows on the stage");
  await enterFullScreen(page);
  const cue = await shownCue(page);
  const [, controlsTop] = await box(page, ".media-controls");
  const [, timelineTop] = await box(page, ".media-timeline");
  const cueBottom = cue[1] + cue[3];
  assert.ok(cueBottom <= Math.min(controlsTop, timelineTop), `the cue ends at ${cueBottom}, the controls start at ${controlsTop}`);
  assert.ok(cue[1] >= 0, "the cue is not lifted off the screen");
});

await check("the buffering note goes once the video plays on", async (page) => {
  await openFilm(page);
  await playedPast(page, 0.3);
  assert.equal(await page.locator(".media-buffering").count(), 0);
  // A seek while playing: the element waits, then plays on.
  await page.keyboard.press("ArrowRight");
  await playedPast(page, (await video(page, (el) => el.currentTime)) + 0.5);
  // A loaded machine can make the element wait again after the seek; the note must
  // still go while it plays on, not stay.
  await page
    .locator(".media-buffering")
    .waitFor({ state: "detached", timeout: 5000 })
    .catch(() => assert.fail("no note after the seek"));
  // A wait that no "canplay" follows, the element going on playing: the note shows, and
  // goes as soon as the time moves on.
  await page.keyboard.press("ArrowLeft");
  await playedPast(page, 1);
  const at = await video(page, (el) => {
    window.__qbNoteSeen = false;
    new MutationObserver(() => {
      if (document.querySelector(".media-buffering")) window.__qbNoteSeen = true;
    }).observe(document.querySelector(".media-stage"), { childList: true, subtree: true });
    el.dispatchEvent(new Event("waiting"));
    return el.currentTime;
  });
  await playedPast(page, at + 0.6);
  assert.equal(await page.evaluate(() => window.__qbNoteSeen), true, "the wait showed the note");
  assert.equal(await page.locator(".media-buffering").count(), 0, "the note went as the video played on");
});

await check("a paused torrent's file offers play instead of an endless buffering note", async (page) => {
  await useFixtureShell(page);
  // Torrent 3 is paused and its one file is audio; the stream never sends a byte.
  await routeMedia(page, { "3/0": "never" });
  await page.goto(baseUrl);
  await page.getByRole("button", { name: "Play media from linux-distribution-13.2-amd64.iso" }).click();
  await page.locator("audio[src]").waitFor({ state: "attached" });
  await page.waitForTimeout(1000);
  assert.equal(await page.locator(".media-buffering").count(), 0, "no buffering note while the torrent is paused");
  await page.locator(".media-stage-play").click();
  const resumed = await page.evaluate(() => window.__QB_FIXTURE_SHELL__.argsOf("resume_torrent"));
  assert.deepEqual(resumed, [{ id: 3 }], "play asks the torrent to resume");
  await page.getByText("Buffering pieces…").waitFor();
});

await check("Tab keeps the focus in the player, which gives it back when it closes", async (page) => {
  await openFilm(page);
  const opener = page.getByRole("button", { name: `Play media from ${film}` });
  const inPlayer = () => page.evaluate(() => document.querySelector(".media-backdrop")?.contains(document.activeElement));
  assert.equal(await inPlayer(), true, "the focus moves into the player when it opens");
  for (const key of [...Array(24).fill("Tab"), ...Array(24).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    assert.equal(await inPlayer(), true, `the focus stays in the player after ${key}`);
  }
  await page.getByRole("button", { name: "Close player" }).click();
  assert.equal(await opener.evaluate((el) => el === document.activeElement), true, "the focus is back on the Play button");
  // A dialog opened while the player shows lies beneath it, and waits for the focus
  // until the player closes.
  await opener.click();
  await page.locator(".media-player").waitFor();
  await page.keyboard.press("Control+,");
  await page.locator(".modal").waitFor();
  for (let presses = 0; presses < 12; presses += 1) {
    await page.keyboard.press("Tab");
    assert.equal(await inPlayer(), true, "the focus stays in the player above the dialog");
  }
  await page.getByRole("button", { name: "Close player" }).click();
  assert.equal(await page.evaluate(() => document.querySelector(".modal")?.contains(document.activeElement)), true);
});

await finish();
