// Debian's chromium through playwright-core, as every browser suite launches it:
// headless, no GPU, and none of the browser's own traffic (QUIC, component updates,
// sync, background fetches), so that only the page under test talks to 127.0.0.1.
import { chromium } from "playwright-core";

export const chromiumPath = "/usr/bin/chromium";

/** A persistent context in `profile` (passed as --user-data-dir); `options` are Playwright's. */
export function launchBrowser(profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    ...options,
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
}
