// The dotted world map: which dots to draw, where and how bright. Kept apart from the canvas so
// that the geometry can be checked on its own.
import { CENTRES, LAND } from "@geo";
import { decodeMask, MASK_HEIGHT, MASK_WIDTH, parseCentres } from "./mask.ts";

export const SPACING = 4.6;
export const RADIUS = 1.1;
export const DEFAULT_FOCUS: [number, number] = [33, 10];
export const COUNTRY_ZOOM = 5.2;
const STEPS = 24;
const RAD = Math.PI / 180;

let mask: Uint8Array | null = null;
let centres: Map<string, [number, number]> | null = null;

export const land = (): Uint8Array => (mask ??= decodeMask(LAND));
export const centreOf = (country: string): [number, number] | null =>
  (centres ??= parseCentres(CENTRES)).get(country) ?? null;

export function isLand(cells: Uint8Array, lat: number, lon: number): boolean {
  const row = Math.floor(((90 - lat) / 180) * MASK_HEIGHT);
  const col = Math.floor(((lon + 180) / 360) * MASK_WIDTH);
  if (row < 0 || row >= MASK_HEIGHT || col < 0 || col >= MASK_WIDTH) return false;
  return cells[row * MASK_WIDTH + col] === 1;
}

// The map's box and the free area in it, in CSS pixels.
export interface Area {
  width: number;
  height: number;
  focusX: number;
  focusY: number;
  // The free area's top, and the line over whose last 60 px the dots fade out.
  top: number;
  bottom: number;
}

export interface View extends Area {
  centre: [number, number];
  zoom: number;
  world: boolean;
}

export interface Dot {
  x: number;
  y: number;
  alpha: number;
  warm: number;
}

const mercator = (lat: number) => Math.log(Math.tan(Math.PI / 4 + (lat * RAD) / 2));
const smooth = (t: number) => {
  const c = Math.min(1, Math.max(0, t));
  return c * c * (3 - 2 * c);
};

export const scaleFor = (width: number) => Math.max(width * 1.05, 420) / (2 * Math.PI);

// Every dot of the square grid that falls on land, with its opacity rounded to 24 steps.
export function dots(view: View, cells: Uint8Array = land()): Dot[] {
  const scale = scaleFor(view.width) * view.zoom;
  const [lat0, lon0] = view.centre;
  const y0 = mercator(lat0);
  const out: Dot[] = [];
  const startX = view.focusX - Math.ceil(view.focusX / SPACING) * SPACING;
  const startY = view.focusY - Math.ceil(view.focusY / SPACING) * SPACING;
  for (let y = startY; y <= view.height; y += SPACING) {
    const lat = (2 * Math.atan(Math.exp(y0 + (view.focusY - y) / scale)) - Math.PI / 2) / RAD;
    if (lat > 84 || lat < -84 || (view.world && lat < -58)) continue;
    const fade = smooth((y - (view.top - 16)) / 54) * smooth((view.bottom - y) / 60);
    if (fade <= 0) continue;
    for (let x = startX; x <= view.width; x += SPACING) {
      let lon = lon0 + (x - view.focusX) / scale / RAD;
      if (view.world) {
        if (lon < -180 || lon >= 180) continue;
      } else {
        lon = ((((lon + 180) % 360) + 360) % 360) - 180;
      }
      if (!isLand(cells, lat, lon)) continue;
      let alpha = 0.4 * fade;
      let warm = 0;
      if (!view.world) {
        const d = Math.hypot(x - view.focusX, y - view.focusY);
        if (d < 90) {
          warm = 1 - d / 90;
          alpha += 0.5 * warm * fade;
        }
      }
      alpha = Math.round(alpha * STEPS) / STEPS;
      if (alpha > 0) out.push({ x, y, alpha, warm: Math.round(warm * 4) / 4 });
    }
  }
  return out;
}

// Draws the dots in batches of one colour and opacity.
export function paint(
  context: CanvasRenderingContext2D,
  list: readonly Dot[],
  ratio: number,
): void {
  const groups = new Map<string, Dot[]>();
  for (const dot of list) {
    const key = `${dot.alpha}|${dot.warm}`;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = []));
    group.push(dot);
  }
  for (const [key, group] of groups) {
    const [alpha, warm] = key.split("|").map(Number) as [number, number];
    const g = Math.round(128 + 22 * warm);
    const r = Math.round(150 + 105 * warm);
    const b = Math.round(255 - 105 * warm);
    context.fillStyle = `rgba(${r},${g},${b},${alpha})`;
    context.beginPath();
    for (const dot of group) {
      context.moveTo(dot.x * ratio + RADIUS * ratio, dot.y * ratio);
      context.arc(dot.x * ratio, dot.y * ratio, RADIUS * ratio, 0, 2 * Math.PI);
    }
    context.fill();
  }
}
