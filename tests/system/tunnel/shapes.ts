import { randomBytes } from "node:crypto";
import type { Settings } from "../../../lab/src/tunnel.ts";
import type { Shape } from "./wire.ts";

export const PLAIN: Shape = {
  kinds: {
    initiation: { prefix: 0, types: [1, 1] },
    response: { prefix: 0, types: [2, 2] },
    cookie: { prefix: 0, types: [3, 3] },
    transport: { prefix: 0, types: [4, 4] },
  },
  trailers: false,
};

const headerKey = randomBytes(32);

/** Narrow ranges for the handshake, so that no transport datagram passes for one by chance. */
export const SHAPED: Shape = {
  kinds: {
    initiation: { prefix: 24, types: [1000, 1009] },
    response: { prefix: 41, types: [2000, 2009] },
    cookie: { prefix: 12, types: [3000, 3009] },
    transport: { prefix: 17, types: [4_000_000_000, 4_294_967_295] },
  },
  headerKey,
  trailers: true,
};

/** Every shaping setting there is, in agreement with `SHAPED`. */
export const SHAPED_SETTINGS: Settings = {
  ...Object.fromEntries(
    Object.values(SHAPED.kinds).flatMap(({ prefix, types }, index) => [
      [`s${index + 1}`, prefix],
      [`h${index + 1}`, types.join("-")],
    ]),
  ),
  ...{ jc: 3, jmin: 40, jmax: 70 },
  ...{ i1: "<b 0xc0ffee><t>", i2: "<rc 8>", i3: "<rd 5>", i4: "<dz 2><d><ds>", i5: "<r 33>" },
  header_protection_key: headerKey.toString("hex"),
  content_padding_addition: "3-9",
  random_trailers: true,
};
