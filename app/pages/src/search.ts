// Server search and ordering, and the protocol choices that the server list allows.
import { countryName } from "./format.ts";
import type { Server } from "./types.ts";

export function fold(text: string, locale: string): string {
  let lower: string;
  try {
    lower = text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase(locale);
  } catch {
    lower = text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
  }
  return lower.replace(/ı/g, "i");
}

interface Indexed {
  server: Server;
  text: string;
  country: string;
  place: string;
}

const indexes = new WeakMap<readonly Server[], { locale: string; rows: Indexed[] }>();
const collators = new Map<string, Intl.Collator>();

function collator(locale: string): Intl.Collator {
  let c = collators.get(locale);
  if (!c) {
    try {
      c = new Intl.Collator(locale, { numeric: true });
    } catch {
      c = new Intl.Collator("en", { numeric: true });
    }
    collators.set(locale, c);
  }
  return c;
}

// The list, sorted by country name and then city (or name), with each server's folded text; made
// once per list and locale, so that each keystroke only compares strings.
function index(servers: readonly Server[], locale: string): Indexed[] {
  const known = indexes.get(servers);
  if (known && known.locale === locale) return known.rows;
  const c = collator(locale);
  const rows = servers.map((server) => {
    const country = countryName(server.country, locale);
    const place = server.city ?? server.name;
    return {
      server,
      country,
      place,
      text: fold(`${country} ${server.city ?? ""} ${server.name} ${server.country}`, locale),
    };
  });
  rows.sort((a, b) => c.compare(a.country, b.country) || c.compare(a.place, b.place));
  indexes.set(servers, { locale, rows });
  return rows;
}

export function sortServers(servers: readonly Server[], locale: string): Server[] {
  return index(servers, locale).map((row) => row.server);
}

export function searchServers(servers: readonly Server[], query: string, locale: string): Server[] {
  const parts = fold(query, locale).split(/\s+/).filter(Boolean);
  const rows = index(servers, locale);
  if (parts.length === 0) return rows.map((row) => row.server);
  return rows
    .filter((row) => parts.every((part) => row.text.includes(part)))
    .map((row) => row.server);
}

export const PROTOCOLS = ["auto", "brindlewg", "wireguard", "vless"] as const;

export function protocolChoices(servers: readonly Server[] | null, current: string): string[] {
  const offered = new Set(servers?.flatMap((s) => s.protocols) ?? []);
  return PROTOCOLS.filter((p) => p === "auto" || p === current || offered.has(p));
}

export function protocolUnavailable(servers: readonly Server[] | null, current: string): boolean {
  return (
    current !== "auto" && servers !== null && !servers.some((s) => s.protocols.includes(current))
  );
}
