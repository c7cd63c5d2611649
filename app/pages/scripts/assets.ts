// Makes the pages' generated assets from openly licensed packages: the flag images, the typeface
// in three weights, the world land mask, the country centres, the logo and the notices.
//
//   node --import tsx app/pages/scripts/assets.ts
import { createRequire } from "node:module";
import { copyFile, mkdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import sharp from "sharp";
import { feature } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import type { Feature, MultiPolygon, Polygon, Position } from "geojson";
import { FLAG_CODES } from "../src/flags.ts";
import { encodeMask, MASK_HEIGHT, MASK_WIDTH } from "../src/mask.ts";

const require = createRequire(import.meta.url);
const root = dirname(dirname(fileURLToPath(import.meta.url)));
const out = join(root, "generated");
const packageDir = (name: string) => dirname(require.resolve(`${name}/package.json`));

// The flags, as 96-pixel images (the largest frame is 48 CSS pixels on a 2x screen).
async function flags(): Promise<void> {
  const dir = join(out, "public/flags");
  await mkdir(dir, { recursive: true });
  const source = join(packageDir("circle-flags"), "flags");
  await Promise.all(
    FLAG_CODES.map(async (code) => {
      const svg = await readFile(join(source, `${code.toLowerCase()}.svg`));
      await sharp(svg, { density: 288 })
        .resize(96, 96)
        .webp({ quality: 82, effort: 4 })
        .toFile(join(dir, `${code}.webp`));
    }),
  );
}

async function fonts(): Promise<void> {
  const files = join(packageDir("@fontsource/inter"), "files");
  const weights = { regular: 400, medium: 500, semibold: 600 };
  for (const [name, weight] of Object.entries(weights)) {
    await copyFile(
      join(files, `inter-latin-${weight}-normal.woff2`),
      join(out, `inter-${name}.woff2`),
    );
  }
}

async function logo(): Promise<void> {
  await sharp(join(root, "assets/logo.svg"), { density: 144 })
    .resize(192, 192)
    .webp({ quality: 90 })
    .toFile(join(out, "logo.webp"));
}

type Ring = Position[];

function polygonsOf(f: Feature): Ring[][] {
  const g = f.geometry as Polygon | MultiPolygon | null;
  if (!g) return [];
  return g.type === "Polygon" ? [g.coordinates] : g.type === "MultiPolygon" ? g.coordinates : [];
}

// Fills the mask row by row: each ring edge that crosses a row's centre line adds a crossing, and
// the cells between pairs of sorted crossings are land (even-odd rule).
function rasterise(rings: Ring[]): Uint8Array {
  const cells = new Uint8Array(MASK_WIDTH * MASK_HEIGHT);
  const edges: number[][] = [];
  for (const ring of rings) {
    for (let i = 0; i + 1 < ring.length; i++) {
      const [x0, y0] = ring[i] as [number, number];
      const [x1, y1] = ring[i + 1] as [number, number];
      if (y0 !== y1) edges.push([x0, y0, x1, y1]);
    }
  }
  for (let row = 0; row < MASK_HEIGHT; row++) {
    const lat = 90 - ((row + 0.5) * 180) / MASK_HEIGHT;
    const xs: number[] = [];
    for (const [x0, y0, x1, y1] of edges as [number, number, number, number][]) {
      if (y0 > lat !== y1 > lat) xs.push(x0 + ((lat - y0) * (x1 - x0)) / (y1 - y0));
    }
    xs.sort((a, b) => a - b);
    for (let i = 0; i + 1 < xs.length; i += 2) {
      const from = Math.max(0, Math.ceil(((xs[i]! + 180) * MASK_WIDTH) / 360 - 0.5));
      const to = Math.min(
        MASK_WIDTH - 1,
        Math.floor(((xs[i + 1]! + 180) * MASK_WIDTH) / 360 - 0.5),
      );
      cells.fill(1, row * MASK_WIDTH + from, row * MASK_WIDTH + to + 1);
    }
  }
  return cells;
}

// A ring's area and centroid on the plane of longitude and latitude.
function ringCentroid(ring: Ring): [number, number, number] {
  let area = 0;
  let cx = 0;
  let cy = 0;
  for (let i = 0; i + 1 < ring.length; i++) {
    const [x0, y0] = ring[i] as [number, number];
    const [x1, y1] = ring[i + 1] as [number, number];
    const cross = x0 * y1 - x1 * y0;
    area += cross;
    cx += (x0 + x1) * cross;
    cy += (y0 + y1) * cross;
  }
  area /= 2;
  return area === 0 ? [0, 0, 0] : [Math.abs(area), cy / (6 * area), cx / (6 * area)];
}

async function geography(): Promise<void> {
  const atlas = packageDir("world-atlas");
  const land = JSON.parse(await readFile(join(atlas, "land-50m.json"), "utf8")) as Topology;
  const landFeature = feature(land, land.objects.land as GeometryCollection);
  const rings = landFeature.features.flatMap(polygonsOf).flat();
  const mask = encodeMask(rasterise(rings));

  const countries = JSON.parse(
    await readFile(join(atlas, "countries-50m.json"), "utf8"),
  ) as Topology;
  const iso = require("i18n-iso-countries") as { numericToAlpha2(n: string): string | undefined };
  const centres = new Map<string, string>();
  for (const f of feature(countries, countries.objects.countries as GeometryCollection).features) {
    const code = f.id === undefined ? undefined : iso.numericToAlpha2(String(f.id));
    if (!code || centres.has(code)) continue;
    // The centre of the largest piece, so that far-off islands do not pull it into the sea.
    const best = polygonsOf(f)
      .map((polygon) => ringCentroid(polygon[0]!))
      .sort((a, b) => b[0] - a[0])[0];
    if (!best) continue;
    centres.set(code, `${code}${+best[1].toFixed(2)},${+best[2].toFixed(2)}`);
  }
  const gb = centres.get("GB");
  if (gb) centres.set("UK", `UK${gb.slice(2)}`);
  const table = [...centres.keys()]
    .sort()
    .map((code) => centres.get(code))
    .join(" ");

  await writeFile(
    join(out, "geo.ts"),
    "// Made by scripts/assets.ts from the world atlas; not edited by hand.\n" +
      `export const LAND = ${JSON.stringify(mask)};\n` +
      `export const CENTRES = ${JSON.stringify(table)};\n`,
  );
}

async function notices(): Promise<void> {
  const parts = [
    ["circle-flags", "The flag images"],
    ["@fontsource/inter", "The Inter typeface"],
    ["world-atlas", "The land mask and country centres, from Natural Earth through world-atlas"],
    ["preact", "The user-interface library"],
  ];
  let text = "Brindlex's pages carry work of others under these licences.\n";
  for (const [name, what] of parts) {
    const licence = await readFile(join(packageDir(name!), "LICENSE"), "utf8").catch(() =>
      readFile(join(packageDir(name!), "LICENSE.md"), "utf8"),
    );
    text += `\n== ${what} (${name})\n\n${licence.trim()}\n`;
  }
  await writeFile(join(out, "NOTICES.txt"), text);
}

// Skips the work when the outputs are newer than this script and the package lock.
async function fresh(): Promise<boolean> {
  try {
    const made = (await stat(join(out, "geo.ts"))).mtimeMs;
    const inputs = [
      fileURLToPath(import.meta.url),
      join(root, "../../package-lock.json"),
      join(root, "assets/logo.svg"),
    ];
    for (const input of inputs) if ((await stat(input)).mtimeMs > made) return false;
    return true;
  } catch {
    return false;
  }
}

if (!(await fresh())) {
  await rm(out, { recursive: true, force: true });
  await mkdir(out, { recursive: true });
  await Promise.all([flags(), fonts(), logo(), notices()]);
  await geography();
}
