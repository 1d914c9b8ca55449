import { act } from "@testing-library/preact";

/** Lets the chains of answered promises run and the renders and effects they cause settle. */
export const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
