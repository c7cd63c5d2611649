declare const __VERSION__: string;

declare module "@texts" {
  const table: Record<string, unknown>;
  export default table;
}

declare module "*.woff2" {
  const url: string;
  export default url;
}
