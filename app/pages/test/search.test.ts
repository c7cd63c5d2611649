import { expect, test } from "vitest";
import { fold, protocolChoices, protocolUnavailable, searchServers } from "../src/search.ts";
import type { Server } from "../src/types.ts";

const server = (
  id: string,
  country: string,
  city: string | null,
  protocols = ["wireguard"],
): Server => ({
  id,
  name: `Node ${id}`,
  city,
  country,
  premium: false,
  protocols,
  latencyMs: null,
});

const list = [
  server("1", "DE", "München"),
  server("2", "TR", "İstanbul"),
  server("3", "DE", "Berlin 10"),
  server("4", "DE", "Berlin 9"),
  server("5", "AT", null),
  server("6", "US", "New York", ["vless"]),
];

test("folding drops marks, lowers case and reads dotless i as i", () => {
  expect(fold("MÜNCHEN", "en")).toBe("munchen");
  expect(fold("Işık", "tr")).toBe("isik");
});

test.each([
  ["munch", ["1"]],
  ["ISTANBUL", ["2"]],
  ["berlin germany", ["4", "3"]],
  ["germ", ["4", "3", "1"]],
  ["new york", ["6"]],
  ["node 5", ["5"]],
  ["paris", []],
])("%j finds %j, sorted by country and city", (query, ids) => {
  expect(searchServers(list, query, "en").map((s) => s.id)).toEqual(ids);
});

test("the protocol choices keep auto, the current setting and what servers offer", () => {
  expect(protocolChoices(null, "vless")).toEqual(["auto", "vless"]);
  expect(protocolChoices(list, "brindlewg")).toEqual(["auto", "brindlewg", "wireguard", "vless"]);
  expect(protocolChoices(list, "auto")).toEqual(["auto", "wireguard", "vless"]);
  expect(protocolUnavailable(list, "brindlewg")).toBe(true);
  expect(protocolUnavailable(null, "brindlewg")).toBe(false);
  expect(protocolUnavailable(list, "auto")).toBe(false);
});
