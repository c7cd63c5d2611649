/**
 * The one-time passwords that the account API grants and a node accepts. They are signed with a
 * secret that the two share, so they need no shared state and may run in different processes.
 */
import { createHmac, timingSafeEqual } from "node:crypto";

const LIFETIME_MS = 5 * 60_000;

function signature(secret: string, username: string, expires: number): string {
  return createHmac("sha256", secret).update(`${username}\n${expires}`).digest("base64url");
}

export function grant(secret: string, username: string, now = Date.now()): string {
  const expires = now + LIFETIME_MS;
  return `${expires}.${signature(secret, username, expires)}`;
}

export function accepts(secret: string, username: string, otp: string, now = Date.now()): boolean {
  const [expires, signed] = otp.split(".");
  const until = Number(expires);
  if (!signed || !Number.isSafeInteger(until) || until < now) return false;
  const expected = Buffer.from(signature(secret, username, until));
  const given = Buffer.from(signed);
  return expected.length === given.length && timingSafeEqual(expected, given);
}
