import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { PageStore } from "./model.ts";
import type { Texts } from "./texts.ts";

export interface Page {
  store: PageStore;
  texts: Texts;
}

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const page = useContext(PageContext);
  if (!page) throw new Error("a screen drawn outside the page");
  return page;
}
