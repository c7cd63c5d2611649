// The servers panel: search, best location, recent and all locations.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { countryName, latencyBars } from "../format.ts";
import { searchServers, sortServers } from "../search.ts";
import type { Server } from "../types.ts";
import { Button, Flag, Icon, IconButton, Spinner } from "../ui.tsx";
import type { Open } from "./home.tsx";
import { useShown } from "./status.tsx";

const PAGE_ROWS = 60;

export function ServersPanel({
  open,
  close,
  focusSearch,
}: {
  open: Open;
  close: () => void;
  focusSearch: boolean;
}) {
  const { store, texts } = usePage();
  const { t } = texts;
  const locale = texts.language.locale;
  const servers = useCell(store.servers);
  const failed = useCell(store.serversFailed);
  const recentIds = useCell(store.recent);
  const account = useCell(store.account);
  const { connection } = useShown();
  const [query, setQuery] = useState("");
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const premium = account?.premium?.active === true;

  const refresh = () => {
    store.serversFailed.set(false);
    store.call("servers.list", { refresh: true }).catch(() => store.serversFailed.set(true));
  };
  useEffect(() => {
    refresh();
    if (focusSearch) search.current?.focus();
  }, []);

  const sorted = useMemo(() => (servers ? sortServers(servers, locale) : []), [servers]);
  const matches = useMemo(
    () => (servers && query.trim() ? searchServers(servers, query, locale) : null),
    [servers, query],
  );
  const byId = useMemo(() => new Map(sorted.map((s) => [s.id, s])), [sorted]);
  const recent = recentIds.map((id) => byId.get(id)).filter((s): s is Server => Boolean(s));

  const choose = (server: Server | "auto") => {
    if (server !== "auto" && server.premium && !premium) {
      open("plans");
      return;
    }
    store.choose(server === "auto" ? "auto" : server.id);
    close();
  };

  // Arrow keys move between rows; Up from the first row returns to the search field.
  const keys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const rows = [...(list.current?.querySelectorAll<HTMLButtonElement>(".server-row") ?? [])];
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    e.preventDefault();
    if (e.key === "ArrowDown") rows[at < 0 ? 0 : Math.min(rows.length - 1, at + 1)]?.focus();
    else if (at <= 0) search.current?.focus();
    else rows[at - 1]?.focus();
  };
  const searchKeys = (e: KeyboardEvent) => {
    if (e.key === "Escape" && query) {
      e.stopPropagation();
      setQuery("");
    } else if (e.key === "Enter" && matches?.[0]) {
      choose(matches[0]);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      list.current?.querySelector<HTMLButtonElement>(".server-row")?.focus();
    }
  };

  // Rows are laid out as they come near the end of the list, a few hundred at a time.
  const items = useMemo(() => {
    const list: ({ heading: string } | { server: Server; key: string })[] = [];
    const add = (servers: Server[], group: string) =>
      servers.forEach((server) => list.push({ server, key: `${group}:${server.id}` }));
    if (!servers) return list;
    if (matches) {
      add(matches, "match");
      return list;
    }
    if (recent.length > 0) list.push({ heading: "servers.recent" });
    add(recent, "recent");
    if (premium) {
      list.push({ heading: "servers.all" });
      add(sorted, "all");
    } else {
      list.push({ heading: "servers.free" });
      add(
        sorted.filter((s) => !s.premium),
        "free",
      );
      list.push({ heading: "servers.premiumOnly" });
      add(
        sorted.filter((s) => s.premium),
        "premium",
      );
    }
    return list;
  }, [servers, matches, sorted, recentIds, premium]);
  const [limit, setLimit] = useState(PAGE_ROWS);
  const more = useRef<HTMLDivElement>(null);
  useEffect(() => setLimit(PAGE_ROWS), [matches]);
  useEffect(() => {
    const sentinel = more.current;
    if (!sentinel) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setLimit((n) => n + 4 * PAGE_ROWS);
      },
      { root: list.current, rootMargin: "400px" },
    );
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [items, limit > items.length]);

  const row = (server: Server, key: string) => (
    <ServerRow
      key={key}
      server={server}
      current={connection.server?.id === server.id && connection.phase === "connected"}
      locked={server.premium && !premium}
      onChoose={() => choose(server)}
    />
  );
  const count = matches ? matches.length : sorted.length;
  return (
    <section class="panel-body servers" aria-labelledby="servers-title">
      <PanelHeader id="servers-title" title={t("servers.title")} close={close} />
      <div class="search">
        <Icon name="search" class="search-icon" />
        <input
          ref={search}
          type="search"
          class="search-input"
          placeholder={t("servers.search")}
          aria-label={t("servers.search")}
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={searchKeys}
        />
        {query && (
          <IconButton
            icon="close"
            label={t("servers.clear")}
            class="search-clear"
            onClick={() => setQuery("")}
          />
        )}
      </div>
      <p class="visually-hidden" aria-live="polite">
        {servers ? texts.count("servers.found", count) : ""}
      </p>
      <div class="server-list" ref={list} onKeyDown={keys}>
        {!servers &&
          (failed ? (
            <div class="empty">
              <p>{t("servers.failed")}</p>
              <Button onClick={refresh}>{t("common.tryAgain")}</Button>
            </div>
          ) : (
            <div class="empty">
              <Spinner label={t("common.loading")} />
            </div>
          ))}
        {servers && matches && matches.length === 0 && (
          <div class="empty">
            <p>
              <strong>{t("servers.none", { query: query.trim() })}</strong>
            </p>
            <p class="muted">{t("servers.none.text")}</p>
          </div>
        )}
        {servers && !matches && (
          <button type="button" class="server-row server-best" onClick={() => choose("auto")}>
            <span class="flag flag-globe">
              <Icon name="bolt" />
            </span>
            <span class="server-text">
              <strong>{t("servers.best")}</strong>
              <span class="muted">{t("servers.best.text")}</span>
            </span>
          </button>
        )}
        {items.slice(0, limit).map((item) =>
          "heading" in item ? (
            <h3 key={item.heading} class="list-heading">
              {t(item.heading)}
            </h3>
          ) : (
            row(item.server, item.key)
          ),
        )}
        {items.length > limit && <div ref={more} class="list-more" aria-hidden="true" />}
      </div>
    </section>
  );
}

function ServerRow({
  server,
  current,
  locked,
  onChoose,
}: {
  server: Server;
  current: boolean;
  locked: boolean;
  onChoose: () => void;
}) {
  const { texts } = usePage();
  const { t } = texts;
  const bars = server.latencyMs != null ? latencyBars(server.latencyMs) : 0;
  return (
    <button
      type="button"
      class={`server-row ${current ? "server-current" : ""}`}
      onClick={onChoose}
    >
      <Flag country={server.country} />
      <span class="server-text">
        <strong>{countryName(server.country, texts.language.locale)}</strong>
        <span class="muted">{server.city ?? server.name}</span>
      </span>
      {current ? (
        <span class="tag tag-good">{t("servers.current")}</span>
      ) : server.latencyMs != null ? (
        <span class="latency" title={t("servers.latency.label")}>
          <span class="latency-ms">{t("servers.latency", { ms: server.latencyMs })}</span>
          <span class="bars" aria-hidden="true">
            {[1, 2, 3].map((n) => (
              <span key={n} class={`bar ${n <= bars ? "bar-on" : ""}`} />
            ))}
          </span>
        </span>
      ) : null}
      {locked && (
        <span class="tag tag-premium">
          <Icon name="star" />
          {t("servers.premium")}
        </span>
      )}
    </button>
  );
}

export function PanelHeader({
  id,
  title,
  close,
}: {
  id: string;
  title: string;
  close: () => void;
}) {
  const { texts } = usePage();
  return (
    <header class="panel-header">
      <h2 id={id}>{title}</h2>
      <IconButton
        icon="close"
        label={texts.t("common.close")}
        class="panel-close"
        onClick={close}
      />
    </header>
  );
}
