// The connection as the screens show it, and the status card of the signed-out, verify and
// device-limit screens.
import { useCell } from "../cell.ts";
import { orbLook, shownError, shownPhase, shownServer } from "../connection.ts";
import { usePage } from "../context.ts";
import { KEPT_CODES, type Phase } from "../types.ts";
import { Button, ErrorBox, IconButton, Orb } from "../ui.tsx";

export function useShown() {
  const { store } = usePage();
  const connection = useCell(store.connection);
  const pending = useCell(store.pending);
  const servers = useCell(store.servers);
  const settings = useCell(store.settings);
  const banner = useCell(store.banner);
  const phase = shownPhase(connection, pending);
  const code = shownError(connection, phase);
  return {
    connection,
    phase,
    code,
    banner,
    settings,
    server: shownServer(connection, pending, servers),
    look: orbLook(phase, code),
  };
}

export const PHASE_TITLES: Record<Phase, string> = {
  connected: "home.connected",
  connecting: "home.connecting",
  reconnecting: "home.reconnecting",
  disconnecting: "home.disconnecting",
  blocked: "home.blocked",
  unsure: "home.unsure",
  disconnected: "home.notConnected",
};

export function KillSwitchNow() {
  const { store, texts } = usePage();
  const settings = useCell(store.settings);
  return (
    <p>
      {texts.t("killSwitch.now", { value: texts.t(`settings.killSwitch.${settings.killSwitch}`) })}
    </p>
  );
}

// The connection banner: a failed connect, disconnect, unblock, tray action or sign-out.
export function Banner() {
  const { store, texts } = usePage();
  const banner = useCell(store.banner);
  if (!banner) return null;
  return (
    <div class="banner">
      <ErrorBox code={banner} />
      <IconButton
        icon="close"
        label={texts.t("common.close")}
        class="banner-close"
        onClick={() => store.banner.set(null)}
      />
    </div>
  );
}

export function StatusCard({ signedOut }: { signedOut?: boolean }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const { phase, code, banner, settings, server, look } = useShown();

  if (phase === "disconnected") {
    if (!code || !(KEPT_CODES.has(code) || (signedOut && code === "not_signed_in"))) return null;
    return (
      <div class="status-card status-card-error">
        <ErrorBox code={code}>{code === "settings_damaged" && <KillSwitchNow />}</ErrorBox>
      </div>
    );
  }

  const kept = code && KEPT_CODES.has(code) ? code : null;
  const title = kept && phase !== "blocked" ? texts.error(kept).title : t(PHASE_TITLES[phase]);
  const lines: string[] = [];
  let warn = phase === "blocked";
  if (banner) lines.push(texts.error(banner).title);
  else if (code && texts.error(code).title !== title) lines.push(texts.error(code).title);
  const damaged = banner === "settings_damaged" || code === "settings_damaged";
  if (lines.length > 0 || damaged) warn = true;
  else if (phase === "blocked") lines.push(t("killSwitch.holds"));
  else if (server) lines.push(server.city ?? server.name);

  let button: { text: string; run: () => void } | null = null;
  if (phase === "blocked" && settings.killSwitch === "always")
    button = { text: t("killSwitch.turnOff"), run: () => store.unblock() };
  else if (phase === "connected" || phase === "unsure" || phase === "blocked")
    button = { text: t("home.disconnect"), run: () => store.disconnect() };
  else if (phase === "connecting" || phase === "reconnecting")
    button = { text: t("home.cancel"), run: () => store.disconnect() };

  return (
    <div class={`status-card status-${look}`} role="status">
      <Orb look={look} small />
      <div class="status-card-text">
        <strong>{title}</strong>
        {lines.map((line) => (
          <span key={line} class={warn ? "warning-text" : "muted"}>
            {line}
          </span>
        ))}
        {damaged && (
          <span class="warning-text">
            <KillSwitchNow />
          </span>
        )}
      </div>
      {button && (
        <Button kind="quiet" onClick={button.run}>
          {button.text}
        </Button>
      )}
    </div>
  );
}
