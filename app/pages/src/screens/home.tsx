// The home screen: the map, the orb, the connection's status and the dock.
import { useEffect, useRef, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import {
  countryName,
  curvePath,
  formatBytes,
  formatDuration,
  formatRate,
  nextSessionCount,
} from "../format.ts";
import { protocolChoices, protocolUnavailable } from "../search.ts";
import { KEPT_CODES } from "../types.ts";
import { Button, Flag, Icon, IconButton, Logo, Orb } from "../ui.tsx";
import { WorldMap } from "./map.tsx";
import { KillSwitchNow, useShown } from "./status.tsx";
import { UpdateBanner } from "./update.tsx";

export type PanelName = "servers" | "settings" | "account" | "plans";
export type Open = (panel: PanelName, from?: HTMLElement | null) => void;

// The action that a code suggests: a text and the panel it opens.
const SUGGESTED: Record<string, [string, PanelName]> = {
  premium_required: ["dock.premium", "plans"],
  device_limit: ["account.devices", "account"],
  server_unavailable: ["home.chooseLocation", "servers"],
  login_rejected: ["home.chooseLocation", "servers"],
  handshake_timeout: ["home.chooseProtocol", "settings"],
  unsupported: ["home.chooseProtocol", "settings"],
  internal: ["home.settings", "settings"],
  kill_switch_failed: ["home.settings", "settings"],
  settings_damaged: ["home.settings", "settings"],
};

let arrived = false;

export function Home({ open }: { open: Open }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const shown = useShown();
  const free = useRef<HTMLDivElement>(null);
  const busy = shown.phase !== "disconnected" && shown.phase !== "blocked";
  const country = shown.phase === "connected" || busy ? (shown.server?.country ?? null) : null;
  return (
    <div class="home">
      <WorldMap free={free} country={country} />
      <header
        class="home-header"
        data-drag-region
        onMouseDown={(e) => dragWindow(e, store.bridge.startDragging)}
      >
        <div class="brand">
          <Logo size={28} />
          <span>{t("app.name")}</span>
        </div>
        <div class="header-buttons">
          <IconButton
            icon="gear"
            label={t("home.settings")}
            onClick={() => open("settings", document.activeElement as HTMLElement)}
          />
          <IconButton
            icon="person"
            label={t("home.account")}
            onClick={() => open("account", document.activeElement as HTMLElement)}
          />
        </div>
      </header>
      <div class="home-middle">
        <OrbButton />
        <Status open={open} />
        <UpdateBanner />
      </div>
      <div class="home-free" ref={free} />
      <Dock open={open} />
    </div>
  );
}

// A press on the header moves the window, unless it is on a button.
function dragWindow(e: MouseEvent, start: () => void): void {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button, a, input, select")) return;
  start();
}

function OrbButton() {
  const { store, texts } = usePage();
  const { t } = texts;
  const { phase, code, look, connection } = useShown();
  const previous = useRef(phase);
  const [arrive, setArrive] = useState(false);
  useEffect(() => {
    const from = previous.current;
    previous.current = phase;
    if (!arrived && phase === "connected" && from !== "connected" && from !== "unsure" && !code) {
      arrived = true;
      setArrive(true);
      const timer = setTimeout(() => setArrive(false), 1100);
      // A phase that changes again within the animation ends it, rather than leaving it set.
      return () => {
        clearTimeout(timer);
        setArrive(false);
      };
    }
  }, [phase]);

  let label: string;
  if (phase === "disconnected") label = t("home.connect");
  else if (phase === "blocked")
    label = t(code && !KEPT_CODES.has(code) ? "common.tryAgain" : "home.connect");
  else if (phase === "connected" || phase === "unsure") label = t("home.disconnect");
  else label = t(`home.${phase}`);
  const click = () => {
    if (phase === "disconnecting") return;
    if (phase === "disconnected" || phase === "blocked") store.connectLast();
    else store.disconnect();
  };
  return (
    <div class={`orb-button-box ${arrive ? "orb-arrive" : ""}`}>
      <button
        type="button"
        class="orb-button"
        onClick={click}
        aria-disabled={phase === "disconnecting" ? "true" : undefined}
      >
        <Orb look={look} />
        <span class="orb-label">{label}</span>
        {phase === "connected" && connection.connectedAt && (
          <SessionTime since={connection.connectedAt} />
        )}
        {(phase === "connecting" || phase === "reconnecting") && (
          <span class="orb-note">{t("home.cancel")}</span>
        )}
      </button>
    </div>
  );
}

// Ticks every 1.4 seconds, and whenever the traffic record or the page's visibility changes;
// never while the page is hidden.
function SessionTime({ since }: { since: string }) {
  const { store, texts } = usePage();
  const visible = useCell(store.visible);
  const [count, setCount] = useState<number | null>(null);
  const start = Date.parse(since);
  useEffect(() => {
    if (!visible || Number.isNaN(start)) return;
    const tick = () =>
      setCount((shown) => nextSessionCount(shown, (store.clock.now() - start) / 1000));
    tick();
    const timer = setInterval(tick, 1400);
    const stop = store.traffic.subscribe(tick);
    return () => {
      clearInterval(timer);
      stop();
    };
  }, [visible, start]);
  if (count === null) return null;
  const time = formatDuration(count);
  return (
    <span class="orb-time" title={texts.t("home.sessionTime", { value: time })}>
      {time}
    </span>
  );
}

function Suggested({ code, open, blocked }: { code: string; open: Open; blocked?: boolean }) {
  const { texts } = usePage();
  const suggestion = SUGGESTED[code];
  if (!suggestion || (blocked && suggestion[1] === "settings" && !KEPT_CODES.has(code)))
    return null;
  return (
    <Button
      kind="secondary"
      onClick={() => open(suggestion[1], document.activeElement as HTMLElement)}
    >
      {texts.t(suggestion[0])}
    </Button>
  );
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    addEventListener("online", update);
    addEventListener("offline", update);
    return () => {
      removeEventListener("online", update);
      removeEventListener("offline", update);
    };
  }, []);
  return online;
}

function Status({ open }: { open: Open }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const { phase, code: shownCode, banner, settings, server, connection } = useShown();
  const tunnels = useCell(store.tunnels);
  const platform = store.bridge.platform;
  const online = useOnline();
  const always = settings.killSwitch === "always";

  if (phase === "blocked") {
    const own = connection.error?.code;
    const code = own && KEPT_CODES.has(own) ? own : (banner ?? shownCode);
    const suggestion = code ? SUGGESTED[code] : undefined;
    const offersSettings = suggestion?.[1] === "settings" && code !== null && !KEPT_CODES.has(code);
    return (
      <section class="status status-blocked" aria-live="polite">
        <h1>{t("home.blocked")}</h1>
        <p>{t(always ? "home.blocked.text" : "home.blocked.held")}</p>
        {code && (
          <p class="warning-text">
            {texts.label("home.blocked.why", texts.error(code).title, {
              title: texts.error(code).title,
            })}
          </p>
        )}
        {code === "settings_damaged" && <KillSwitchNow />}
        <div class="actions">
          {code && suggestion && !offersSettings ? (
            <Suggested code={code} open={open} blocked />
          ) : (
            <Button onClick={() => open("servers", document.activeElement as HTMLElement)}>
              {t("home.chooseLocation")}
            </Button>
          )}
          {!always && <Button onClick={() => store.disconnect()}>{t("home.disconnect")}</Button>}
          <Button kind="primary" onClick={() => store.unblock()}>
            {t("killSwitch.turnOff")}
          </Button>
        </div>
      </section>
    );
  }

  const code = banner ?? shownCode;
  if (phase === "disconnected" && tunnels === false && (!code || code === "unsupported")) {
    return (
      <section class="status status-warning" aria-live="polite">
        <h1>{t(code ? "home.unavailable.failed" : "home.unavailable")}</h1>
        <p>{t(platform === "macos" ? "home.unavailable.mac" : "home.unavailable.text")}</p>
      </section>
    );
  }
  if (code) {
    const { title, text } = texts.error(code);
    return (
      <section class="status status-warning" aria-live="polite">
        <h1>{title}</h1>
        <p>{text}</p>
        {code === "settings_damaged" && <KillSwitchNow />}
        <div class="actions">
          <Suggested code={code} open={open} />
        </div>
      </section>
    );
  }
  if (phase === "disconnected" && !online) {
    return (
      <section class="status" aria-live="polite">
        <h1>{t("offline.title")}</h1>
        <p>{t("offline.text")}</p>
      </section>
    );
  }
  let title: string;
  let text: string | null = null;
  switch (phase) {
    case "connected":
      title = t("home.connected");
      text = connection.publicIp
        ? t("home.connected.text", { ip: `\u2068${connection.publicIp}\u2069` })
        : t("home.connected.noIp");
      break;
    case "unsure":
      title = t("home.unsure");
      text = t("home.unsure.text");
      break;
    case "connecting":
      title = server?.city ?? server?.name ?? t("home.connecting");
      text = t("home.connecting.text");
      break;
    case "reconnecting":
      title = t("home.dropped");
      text = t(settings.killSwitch === "off" ? "home.reconnecting.text" : "home.reconnecting.held");
      break;
    case "disconnecting":
      title = t("home.disconnecting");
      text = t("home.disconnecting.text");
      break;
    default:
      title = t("home.notConnected");
      text = t("home.notConnected.text");
  }
  return (
    <section class={`status status-${phase}`} aria-live="polite">
      <h1>{title}</h1>
      {text && <p>{text}</p>}
    </section>
  );
}

function Dock({ open }: { open: Open }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const { phase, server, settings, connection } = useShown();
  const account = useCell(store.account);
  const servers = useCell(store.servers);
  const lastServer = useCell(store.lastServer);
  const live = phase === "connected" || phase === "reconnecting" || phase === "unsure";
  const locale = texts.language.locale;
  const location =
    server ?? (lastServer !== "auto" ? servers?.find((s) => s.id === lastServer) : null) ?? null;
  const choices = protocolChoices(servers, settings.protocol);
  const unavailable = protocolUnavailable(servers, settings.protocol);
  const other =
    phase === "connected" &&
    settings.protocol !== "auto" &&
    connection.protocol !== null &&
    connection.protocol !== settings.protocol;
  const inUse = phase === "connected" && settings.protocol === "auto" && connection.protocol;
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <div class="dock">
      {!account?.premium?.active && !live && (
        <button
          type="button"
          class="dock-row dock-premium"
          onClick={(e) => open("plans", e.currentTarget)}
        >
          <Icon name="star" class="dock-icon" />
          <span class="dock-text">
            <strong>{t("dock.premium")}</strong>
            <span class="muted">{t("dock.premium.text")}</span>
          </span>
          <Icon name="chevron" class="dock-chevron" />
        </button>
      )}
      {live && <Traffic unsure={phase === "unsure"} />}
      <button
        type="button"
        class="dock-row"
        onClick={(e) => open("servers", e.currentTarget)}
        title={t("dock.changeLocation")}
      >
        {location ? (
          <Flag country={location.country} size={32} />
        ) : (
          <span class="flag flag-globe dock-best">
            <Icon name="bolt" />
          </span>
        )}
        <span class="dock-text">
          <span class="muted small">{t("dock.location")}</span>
          <strong>
            {location
              ? `${countryName(location.country, locale)} · ${location.city ?? location.name}`
              : t("servers.best")}
          </strong>
        </span>
        <Icon name="chevron" class="dock-chevron" />
      </button>
      <div class="dock-row dock-protocol">
        <Icon name="shield" class="dock-icon" />
        <label class="dock-text" for="dock-protocol">
          <span class="muted small">{t("dock.protocol")}</span>
          {inUse ? (
            <strong>
              {t("dock.protocolInUse", {
                name: t(`protocol.${connection.protocol}`),
                value: t(`protocol.${connection.protocol}`),
              })}
            </strong>
          ) : null}
        </label>
        <select
          id="dock-protocol"
          class="select"
          value={settings.protocol}
          onChange={(e) => {
            setFailure(null);
            store
              .call("settings.set", { protocol: (e.currentTarget as HTMLSelectElement).value })
              .catch((error: { code: string }) => setFailure(error.code));
          }}
        >
          {choices.map((p) => (
            <option key={p} value={p}>
              {t(`protocol.${p}`)}
            </option>
          ))}
        </select>
      </div>
      {unavailable && <p class="dock-hint warning-text">{t("protocol.unavailable")}</p>}
      {failure && <p class="dock-hint warning-text">{texts.error(failure).title}</p>}
      {other && (
        <div class="dock-hint">
          <span>{t("protocol.reconnect")}</span>
          <Button kind="link" onClick={() => store.reconnect()}>
            {t("protocol.reconnect.action")}
          </Button>
        </div>
      )}
    </div>
  );
}

// Rates, totals and the curve, written straight into the page at most once every 1.5 seconds.
export const TRAFFIC_REDRAW_MS = 1500;

function Traffic({ unsure }: { unsure: boolean }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const locale = texts.language.locale;
  const down = useRef<HTMLSpanElement>(null);
  const up = useRef<HTMLSpanElement>(null);
  const downTotal = useRef<HTMLSpanElement>(null);
  const upTotal = useRef<HTMLSpanElement>(null);
  const line = useRef<SVGPathElement>(null);
  const area = useRef<SVGPathElement>(null);

  useEffect(() => {
    let last = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const write = () => {
      timer = null;
      last = performance.now();
      const { stats, history } = store.traffic.get();
      const dash = "–";
      if (down.current) down.current.textContent = unsure ? dash : formatRate(stats.rxRate, locale);
      if (up.current) up.current.textContent = unsure ? dash : formatRate(stats.txRate, locale);
      if (downTotal.current)
        downTotal.current.textContent = texts.label(
          "traffic.total",
          formatBytes(stats.rxBytes, locale),
        );
      if (upTotal.current)
        upTotal.current.textContent = texts.label(
          "traffic.total",
          formatBytes(stats.txBytes, locale),
        );
      const d = curvePath(history, 120, 32);
      line.current?.setAttribute("d", d);
      area.current?.setAttribute("d", d ? `${d} V32 H0 Z` : "");
    };
    const changed = () => {
      if (timer) return;
      const wait =
        store.traffic.get().history.length > 2 ? last + TRAFFIC_REDRAW_MS - performance.now() : 0;
      if (wait <= 0) write();
      else timer = setTimeout(write, wait);
    };
    write();
    const stop = store.traffic.subscribe(changed);
    return () => {
      stop();
      if (timer) clearTimeout(timer);
    };
  }, [unsure]);

  return (
    <div class="dock-row traffic" role="group" aria-label={t("traffic.label")}>
      <div class="traffic-figures">
        <div class="traffic-figure">
          <span class="muted small">
            <Icon name="down" class="traffic-icon traffic-down" />
            {t("traffic.download")}
          </span>
          <strong ref={down} />
          <span class="muted small" ref={downTotal} />
        </div>
        <div class="traffic-figure">
          <span class="muted small">
            <Icon name="up" class="traffic-icon traffic-up" />
            {t("traffic.upload")}
          </span>
          <strong ref={up} />
          <span class="muted small" ref={upTotal} />
        </div>
      </div>
      <svg
        class="traffic-curve"
        viewBox="0 0 120 32"
        width="120"
        height="32"
        aria-hidden="true"
        preserveAspectRatio="none"
      >
        <path ref={area} class="curve-area" />
        <path ref={line} class="curve-line" />
      </svg>
    </div>
  );
}
