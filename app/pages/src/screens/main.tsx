// The main screen: the home screen with at most one panel, beside it in a wide window and over it
// in a narrow one.
import { useEffect, useRef, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { Button, Icon, IconButton } from "../ui.tsx";
import { AccountPanel } from "./account.tsx";
import { Home, type PanelName } from "./home.tsx";
import { PlansPanel } from "./plans.tsx";
import { ServersPanel } from "./servers.tsx";
import { SettingsPanel } from "./settings.tsx";

export const WIDE = "(min-width: 820px)";

function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => matchMedia(query).matches);
  useEffect(() => {
    const list = matchMedia(query);
    const update = () => setMatches(list.matches);
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, [query]);
  return matches;
}

export function MainScreen() {
  const { store, texts } = usePage();
  const { t } = texts;
  const wide = useMedia(WIDE);
  const [panel, setPanel] = useState<PanelName | null>(null);
  const [focusSearch, setFocusSearch] = useState(false);
  const opener = useRef<HTMLElement | null>(null);
  const purchaseDone = useCell(store.purchaseDone);
  const banner = useCell(store.banner);

  useEffect(() => {
    store.call("servers.list", { refresh: false }).catch(() => store.serversFailed.set(true));
  }, []);

  const open = (next: PanelName, from?: HTMLElement | null) => {
    opener.current = from ?? (document.activeElement as HTMLElement | null);
    setFocusSearch(next === "servers");
    setPanel(next);
  };
  const close = () => {
    if (panel === null) return;
    setPanel(null);
    store.growReset();
    const back = opener.current;
    opener.current = null;
    setTimeout(() => back?.isConnected && back.focus(), 0);
  };

  useEffect(() => {
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape" && panel !== null && !e.defaultPrevented) close();
    };
    addEventListener("keydown", escape);
    return () => removeEventListener("keydown", escape);
  }, [panel]);

  // A failure told as the banner closes a panel that covers the home screen.
  useEffect(() => {
    if (banner && !wide && panel !== null) close();
  }, [banner]);

  const shown: PanelName | null = panel ?? (wide ? "servers" : null);
  const body = (name: PanelName) => {
    switch (name) {
      case "servers":
        return (
          <ServersPanel
            key={panel ?? "default"}
            open={open}
            close={close}
            focusSearch={wide ? panel === "servers" && focusSearch : true}
          />
        );
      case "settings":
        return <SettingsPanel close={close} />;
      case "account":
        return <AccountPanel open={open} close={close} />;
      case "plans":
        return <PlansPanel open={open} close={close} />;
    }
  };

  return (
    <main class={`main ${wide ? "main-wide" : "main-narrow"}`}>
      <div class="home-column" inert={!wide && panel !== null}>
        <Home open={open} />
        {purchaseDone && panel !== "plans" && (
          <div class="toast" role="status">
            <Icon name="star" />
            <div class="toast-text">
              <span>{t("plans.done")}</span>
              <Button kind="link" onClick={() => open("servers")}>
                {t("plans.done.action")}
              </Button>
            </div>
            <IconButton
              icon="close"
              label={t("plans.done.close")}
              onClick={() => store.closePurchaseDone()}
            />
          </div>
        )}
      </div>
      {shown && (
        <div
          class={wide ? "side" : "sheet"}
          role={wide ? undefined : "dialog"}
          aria-modal={wide ? undefined : "true"}
          aria-label={t(`${shown === "servers" ? "servers" : shown}.title`)}
        >
          {body(shown)}
        </div>
      )}
    </main>
  );
}
