// The text table and the language the pages speak. English is the only table on board; the
// lookup still goes chosen table, English table, key, so that a missing text shows its key.
import english from "@texts";

export type Table = Readonly<Record<string, unknown>>;
export type Values = Readonly<Record<string, string | number>>;

const RTL = new Set(["ar", "fa", "he", "ur"]);

export interface Language {
  lang: string;
  locale: string;
  dir: "ltr" | "rtl";
}

// The first preferred language (full tag, then its base) with a table wins, else English. The
// locale is the first preferred language with the chosen base, else the chosen language.
export function chooseLanguage(
  preferred: readonly string[],
  tables: Readonly<Record<string, Table>>,
): Language {
  let lang = "en";
  outer: for (const tag of preferred) {
    for (const candidate of [tag, tag.split("-")[0]!]) {
      if (tables[candidate]) {
        lang = candidate;
        break outer;
      }
    }
  }
  const base = lang.split("-")[0]!;
  const locale = preferred.find((tag) => tag.split("-")[0] === base) ?? lang;
  return { lang, locale, dir: RTL.has(base) ? "rtl" : "ltr" };
}

// First-strong isolate around a value that may run against the text's direction.
export const isolate = (value: string): string => `\u2068${value}\u2069`;

export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

export class Texts {
  readonly language: Language;
  private readonly table: Table;
  private readonly plurals: Intl.PluralRules;
  private readonly counts: Intl.NumberFormat;

  constructor(
    preferred: readonly string[],
    tables: Readonly<Record<string, Table>> = { en: english },
  ) {
    this.language = chooseLanguage(preferred, tables);
    this.table = tables[this.language.lang] ?? english;
    this.plurals = new Intl.PluralRules(this.language.locale);
    this.counts = new Intl.NumberFormat(this.language.locale);
  }

  has(key: string): boolean {
    return typeof this.table[key] === "string" || typeof english[key] === "string";
  }

  t = (key: string, values?: Values): string => {
    const own = this.table[key];
    const text = typeof own === "string" ? own : english[key];
    return typeof text === "string" ? fill(text, values) : key;
  };

  // A text with a value: filled in where the text has a place for it, else put after it.
  label = (key: string, value: string, values?: Values): string => {
    const text = this.t(key, { ...values, value });
    return /\{\w+\}/.test(this.t(key)) ? text : `${text} ${value}`;
  };

  // A counted text: the key with the plural category of the count, else with ".other".
  count = (key: string, count: number, values?: Values): string => {
    const category = `${key}.${this.plurals.select(count)}`;
    const chosen = this.has(category) ? category : `${key}.other`;
    return this.t(chosen, { ...values, count: this.counts.format(count) });
  };

  // An error code's title and text; a code that the table does not know reads as `internal`.
  error = (code: string | null | undefined): { title: string; text: string } => {
    const known = code && typeof english[`error.${code}`] === "string" ? code : "internal";
    return { title: this.t(`error.${known}`), text: this.t(`error.${known}.text`) };
  };

  // The title and text as one line, as a field shows an error under it.
  errorLine = (code: string): string => {
    const { title, text } = this.error(code);
    return `${title}. ${text}`;
  };
}

export const englishTable: Table = english;
