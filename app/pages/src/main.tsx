// The entry of the pages.
import "./styles.css";
import { options, render } from "preact";
import { Root } from "./app.tsx";
import { makeBridge } from "./bridge.ts";
import { PageContext } from "./context.ts";
import { PageStore } from "./model.ts";
import { Stored } from "./storage.ts";
import { Texts } from "./texts.ts";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function start(): void {
  const ipc = window.__ipc;
  if (!ipc) return;
  const root = document.documentElement;
  const texts = new Texts(navigator.languages?.length ? navigator.languages : [navigator.language]);
  root.lang = texts.language.lang;
  root.dir = texts.language.dir;

  const bridge = makeBridge(ipc, navigator.userAgent);
  const store = new PageStore(bridge, new Stored(storage()));
  const applySize = (size: number) => {
    root.style.fontSize = `${size}%`;
    root.dataset.textSize = String(size);
  };
  applySize(store.textSize.get());
  store.textSize.subscribe(applySize);
  root.dataset.platform = bridge.platform;

  document.addEventListener("contextmenu", (e) => {
    const target = e.target as HTMLElement | null;
    if (!target?.closest("input, textarea")) e.preventDefault();
  });

  // The library runs effects after the next frame; a hidden page asks for no frames at all.
  options.requestAnimationFrame = (run) => {
    if (store.visible.get() && !document.hidden) requestAnimationFrame(run);
    else setTimeout(run, 0);
  };
  store.visible.subscribe((visible) => {
    if (visible) delete root.dataset.hidden;
    else root.dataset.hidden = "";
  });
  // The window is ready once the first link message has been drawn.
  const stopReady = store.link.subscribe((link) => {
    if (link === "unknown") return;
    stopReady();
    setTimeout(() => bridge.ready(), 0);
  });

  bridge.subscribe((message) => store.handle(message));
  document.addEventListener("visibilitychange", () => store.setDocumentHidden(document.hidden));
  store.setDocumentHidden(document.hidden);
  addEventListener("focus", () => store.refreshForCheckout());

  const mount = document.getElementById("root");
  if (mount) {
    render(
      <PageContext.Provider value={{ store, texts }}>
        <Root />
      </PageContext.Provider>,
      mount,
    );
  }
}

start();
