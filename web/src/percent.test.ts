import { describe, expect, it } from "vitest";
import { percentOf } from "./percent";

describe("percentOf", () => {
  // Every pair of totals up to 400 where dividing first lands below an exact half.
  it.each([
    [23, 40, 58],
    [46, 80, 58],
    [69, 120, 58],
    [92, 160, 58],
    [29, 200, 15],
    [57, 200, 29],
    [113, 200, 57],
    [115, 200, 58],
    [138, 240, 58],
    [161, 280, 58],
    [184, 320, 58],
    [207, 360, 58],
    [58, 400, 15],
    [114, 400, 29],
    [226, 400, 57],
    [230, 400, 58],
  ])("%j of %j is exactly half-way and rounds up to %j", (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });

  it.each([
    [0, 7, 0],
    [1, 3, 33],
    [2, 3, 67],
    [1, 8, 13],
    [5, 1000, 1],
    [4, 1000, 0],
    [40, 40, 100],
    [150, 100, 150],
  ])("%j of %j gives %j", (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });
});
