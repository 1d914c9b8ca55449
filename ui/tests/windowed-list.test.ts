import { describe, expect, it } from "vitest";
import { drawnIndexes, rowRange } from "../src/widgets/windowed-list";

describe("rowRange", () => {
  it.each([
    // offset, view height, row height, rows, overscan -> start, end
    [0, 700, 70, 5000, 6, 0, 16],
    [700, 700, 70, 5000, 6, 4, 26],
    [735, 700, 70, 5000, 6, 4, 27],
    [349_300, 700, 70, 5000, 6, 4984, 5000],
    [0, 700, 70, 3, 6, 0, 3],
    [-40, 700, 70, 5000, 0, 0, 10],
    [10_000, 700, 70, 20, 6, 20, 20],
    [0, 700, 70, 0, 6, 0, 0],
  ])("offset %i, view %i, rows of %i, %i rows, overscan %i: %i to %i", (offset, view, height, count, overscan, start, end) => {
    expect(rowRange(offset, view, height, count, overscan)).toEqual({ start, end });
  });
});

describe("drawnIndexes", () => {
  it.each<[string, number, number[]]>([
    ["no focus", -1, [10, 11, 12]],
    ["focus inside the range", 11, [10, 11, 12]],
    ["focus at the range's edge: its neighbour beyond", 12, [10, 11, 12, 13]],
    ["focus above the range", 3, [2, 3, 4, 10, 11, 12]],
    ["focus below the range", 40, [10, 11, 12, 39, 40, 41]],
    ["focus on the first row", 0, [0, 1, 10, 11, 12]],
    ["focus on the last row", 49, [10, 11, 12, 48, 49]],
  ])("%s", (_, focused, indexes) => {
    expect(drawnIndexes({ start: 10, end: 13 }, focused, 50)).toEqual(indexes);
  });
});
