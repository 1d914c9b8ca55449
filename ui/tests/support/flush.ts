import { act } from "@testing-library/preact";
import { vi } from "vitest";

/** One animation frame: the fake clock's next frame while fake timers are in use. */
const nextFrame = () => {
  if (vi.isFakeTimers()) {
    vi.advanceTimersToNextFrame();
    return Promise.resolve();
  }
  return new Promise<void>((done) => requestAnimationFrame(() => done()));
};

/**
 * Lets the chains of answered promises run, one animation frame pass (the page applies
 * some answers once per frame), and the renders and effects they cause settle.
 */
export const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
    await nextFrame();
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
