// The world land mask: 1024 x 512 cells, equirectangular, row 0 at 90° north, column 0 at 180°
// west. It is stored as Base64 text of a run-length code: runs alternate sea and land, sea first,
// each length in 7-bit groups, lowest first, the top bit set on every group but the last.
export const MASK_WIDTH = 1024;
export const MASK_HEIGHT = 512;

export function encodeMask(cells: Uint8Array): string {
  const bytes: number[] = [];
  let value = 0;
  let run = 0;
  const flush = () => {
    let n = run;
    while (n >= 0x80) {
      bytes.push((n & 0x7f) | 0x80);
      n >>>= 7;
    }
    bytes.push(n);
  };
  for (const cell of cells) {
    if (cell === value) {
      run++;
      continue;
    }
    flush();
    value = cell;
    run = 1;
  }
  flush();
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export function decodeMask(text: string): Uint8Array {
  const cells = new Uint8Array(MASK_WIDTH * MASK_HEIGHT);
  const bytes = atob(text);
  let at = 0;
  let land = false;
  let i = 0;
  while (i < bytes.length && at < cells.length) {
    let run = 0;
    let shift = 0;
    let byte: number;
    do {
      byte = bytes.charCodeAt(i++);
      run += (byte & 0x7f) * 2 ** shift;
      shift += 7;
    } while (byte & 0x80 && i < bytes.length);
    if (land) cells.fill(1, at, Math.min(cells.length, at + run));
    at += run;
    land = !land;
  }
  return cells;
}

// The country centres: "DE50.96,9.68 US39.54,-97.48 ..." as a map of code to [latitude, longitude].
export function parseCentres(text: string): Map<string, [number, number]> {
  const centres = new Map<string, [number, number]>();
  for (const entry of text.split(" ")) {
    const [lat, lon] = entry.slice(2).split(",").map(Number);
    if (entry.length > 2 && Number.isFinite(lat) && Number.isFinite(lon)) {
      centres.set(entry.slice(0, 2), [lat!, lon!]);
    }
  }
  return centres;
}
