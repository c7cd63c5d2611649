import { expect, test } from "vitest";
import { decodeMask, encodeMask, MASK_HEIGHT, MASK_WIDTH, parseCentres } from "../src/mask.ts";
import { centreOf, dots, isLand, land } from "../src/worldmap.ts";

test("the run-length code survives a round trip, long runs included", () => {
  const cells = new Uint8Array(MASK_WIDTH * MASK_HEIGHT);
  cells.fill(1, 5, 300_000);
  cells[400_000] = 1;
  expect(decodeMask(encodeMask(cells))).toEqual(cells);
});

test("country centres are read from their text", () => {
  const centres = parseCentres("DE50.96,9.68 US39.54,-97.48 XX");
  expect(centres.get("DE")).toEqual([50.96, 9.68]);
  expect(centres.get("US")).toEqual([39.54, -97.48]);
  expect(centres.size).toBe(2);
});

test("the built-in mask and centres put land where it is", () => {
  const cells = land();
  expect(isLand(cells, 52.5, 13.4)).toBe(true); // Berlin
  expect(isLand(cells, -23.5, 133)).toBe(true); // inland Australia
  expect(isLand(cells, 30, -40)).toBe(false); // the Atlantic
  expect(isLand(cells, 0, -150)).toBe(false); // the Pacific
  const [lat, lon] = centreOf("FR")!;
  expect(isLand(cells, lat, lon)).toBe(true);
  expect(centreOf("UK")).toEqual(centreOf("GB"));
});

test("the world view draws land dots only inside the fades and above 58° south", () => {
  const view = {
    width: 400,
    height: 700,
    focusX: 200,
    focusY: 400,
    top: 300,
    bottom: 700,
    centre: [33, 10] as [number, number],
    zoom: 1,
    world: true,
  };
  const all = dots(view);
  expect(all.length).toBeGreaterThan(500);
  expect(all.every((d) => d.y >= 284 && d.y <= 700 && d.alpha <= 10 / 24 && d.warm === 0)).toBe(
    true,
  );
  expect(all.every((d) => Math.abs(d.alpha * 24 - Math.round(d.alpha * 24)) < 1e-9)).toBe(true);
  const country = dots({ ...view, centre: centreOf("DE")!, zoom: 5.2, world: false });
  expect(country.some((d) => d.warm > 0 && d.alpha > 0.4)).toBe(true);
});
