declare const __VERSION__: string;

declare module "@texts" {
  const table: Record<string, unknown>;
  export default table;
}

// The land mask and the country centres, made at build time by scripts/assets.ts.
declare module "@geo" {
  export const LAND: string;
  export const CENTRES: string;
}

declare module "*.woff2" {
  const url: string;
  export default url;
}
