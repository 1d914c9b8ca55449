// What every preview-mode browser suite shares: one browser on a fresh profile, checks
// that each run in a page of their own (only the page's server may be reached, a script
// error fails the check), the bridge stand-in, and a report at the end.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./browser.mjs";

const fixtureShell = readFileSync(new URL("./fixture-shell.js", import.meta.url), "utf8");

/**
 * Installs the bridge stand-in in `page`: with `library` (`{ torrents, files }`) in its
 * library mode; `tweak`, when given, runs right after it with the stand-in
 * (`window.__QB_FIXTURE_SHELL__`) and `argument`, to change what its commands answer.
 * One script, so that the order is certain.
 */
export function useFixtureShell(page, { library, tweak, argument } = {}) {
  const before = library ? `window.__QB_FIXTURE__ = ${JSON.stringify(library)};\n` : "";
  const after = tweak ? `\n(${tweak})(window.__QB_FIXTURE_SHELL__, ${JSON.stringify(argument ?? null)});` : "";
  return page.addInitScript({ content: before + fixtureShell + after });
}

/** Usage line and arguments of a suite: `<base-url> <artifact-folder>`. */
export function suiteArguments(script) {
  const [baseUrl, artifacts] = process.argv.slice(2);
  if (!baseUrl || !artifacts) throw new Error(`usage: ${script} <base-url> <artifact-folder>`);
  mkdirSync(artifacts, { recursive: true });
  return { baseUrl, artifacts };
}

/** Opens the browser; `check` runs one check in a new page, `finish` reports all and exits. */
export async function browserSuite(baseUrl) {
  const profile = mkdtempSync(join(tmpdir(), "quillbrook-e2e-"));
  // A fresh profile folder for this run; the persistent context passes it as --user-data-dir.
  const browser = await launchBrowser(profile, { viewport: { width: 1040, height: 720 } });
  const results = [];
  return {
    async check(name, body, { width = 1040, height = 720 } = {}) {
      const page = await browser.newPage();
      await page.setViewportSize({ width, height });
      const problems = [];
      page.on("pageerror", (error) => problems.push(String(error)));
      // Nothing but the page's own server may be reached.
      await page.route("**/*", (route) =>
        route.request().url().startsWith(baseUrl) ? route.continue() : route.abort(),
      );
      try {
        await body(page);
        assert.deepEqual(problems, [], "the page raised no script errors");
        results.push([name, "ok"]);
      } catch (error) {
        results.push([name, `FAILED: ${error instanceof Error ? error.message : error}`]);
      } finally {
        await page.close();
      }
    },
    async finish() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
      for (const [name, outcome] of results) {
        console.log(`${outcome === "ok" ? "ok  " : "FAIL"} ${name}${outcome === "ok" ? "" : `: ${outcome}`}`);
      }
      process.exit(results.every(([, outcome]) => outcome === "ok") ? 0 : 1);
    },
  };
}

// Reduced motion still runs every style change as a 0.01 ms transition, which ends only
// with a later frame (long after on a busy machine), so sizes are read once two frames
// have passed and no animation or transition runs any more (for at most 5 s).
export const settle = (page) =>
  page.evaluate(async () => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
    for (let attempt = 0; attempt < 100; attempt += 1) {
      await frame();
      await frame();
      if (!document.getAnimations().some((animation) => animation.playState === "running")) return;
      await new Promise((done) => setTimeout(done, 50));
    }
  });

/** The box of the element of `locator`, as [x, y, width, height]. */
export const boxOf = (locator) =>
  locator.evaluate((element) => {
    const { x, y, width, height } = element.getBoundingClientRect();
    return [x, y, width, height];
  });

/** The part of a scrolling element of `locator` that shows, inside its borders and scroll bars. */
export const viewOf = (locator) =>
  locator.evaluate((element) => {
    const { x, y } = element.getBoundingClientRect();
    return [x + element.clientLeft, y + element.clientTop, element.clientWidth, element.clientHeight];
  });

/** The box of the first element that `selector` finds. */
export const box = (page, selector) => boxOf(page.locator(selector).first());

/** Asserts that `locator` shows `text` whole, with nothing cut off, and has it as its tooltip. */
export async function assertShownWhole(locator, text, what) {
  assert.equal(await locator.getAttribute("title"), text, `${what}: the tooltip is the whole text`);
  assert.equal(await locator.innerText(), text, `${what}: the whole text shows`);
  assert.equal(
    await locator.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight),
    true,
    `${what}: nothing of it is cut off`,
  );
}

/** Whether box `inner` lies wholly inside box `outer` (both [x, y, width, height]), to a pixel. */
export function inside([x, y, width, height], [ox, oy, owidth, oheight]) {
  return x >= ox - 1 && y >= oy - 1 && x + width <= ox + owidth + 1 && y + height <= oy + oheight + 1;
}
