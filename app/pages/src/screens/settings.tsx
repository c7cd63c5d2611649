// The settings panel.
import { useEffect, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { protocolChoices, protocolUnavailable } from "../search.ts";
import { TEXT_SIZES } from "../storage.ts";
import { Button, Choices, ErrorBox, Switch, useBusy, useFailure, useSend } from "../ui.tsx";
import { PanelHeader } from "./servers.tsx";

export function SettingsPanel({ close }: { close: () => void }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const settings = useCell(store.settings);
  const servers = useCell(store.servers);
  const textSize = useCell(store.textSize);
  const serviceVersion = useCell(store.serviceVersion);
  const [failure, attempt] = useFailure();
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [launchFailed, setLaunchFailed] = useState(false);
  const mac = store.bridge.platform === "macos";

  useEffect(() => {
    store.bridge.getLaunchAtLogin().then(setLaunch, () => setLaunchFailed(true));
  }, []);

  const set = (patch: Record<string, unknown>) =>
    void attempt(() => store.call("settings.set", patch));
  const protocols = protocolChoices(servers, settings.protocol);
  return (
    <section class="panel-body settings" aria-labelledby="settings-title">
      <PanelHeader id="settings-title" title={t("settings.title")} close={close} />
      <div class="panel-scroll">
        <ErrorBox code={failure} />
        <section class="section">
          <h3>{t("settings.protocol")}</h3>
          <Choices
            name="protocol"
            legend={t("settings.protocol")}
            value={settings.protocol}
            onChange={(protocol) => set({ protocol })}
            choices={protocols.map((p) => ({
              value: p,
              label: t(`protocol.${p}`),
              text: t(`protocol.${p}.text`),
            }))}
          />
          {protocolUnavailable(servers, settings.protocol) && (
            <p class="warning-text small">{t("protocol.unavailable")}</p>
          )}
        </section>
        <section class="section">
          <h3>{t("settings.killSwitch")}</h3>
          <p class="muted small">{t("settings.killSwitch.text")}</p>
          <Choices
            name="killSwitch"
            legend={t("settings.killSwitch")}
            value={settings.killSwitch}
            onChange={(killSwitch) => set({ killSwitch })}
            choices={(["off", "on", "always"] as const).map((k) => ({
              value: k,
              label: t(`settings.killSwitch.${k}`),
              text: t(`settings.killSwitch.${k}.text`),
            }))}
          />
        </section>
        <section class="section">
          <h3>{t("settings.network")}</h3>
          <Switch
            label={t("settings.lan")}
            text={t("settings.lan.text")}
            checked={settings.allowLan}
            onChange={(allowLan) => set({ allowLan })}
          />
          <Switch
            label={t("settings.autoConnect")}
            text={t("settings.autoConnect.text")}
            checked={settings.autoConnect}
            onChange={(autoConnect) => set({ autoConnect })}
          />
        </section>
        <section class="section">
          <h3>{t("settings.app")}</h3>
          <Switch
            label={t("settings.launch")}
            text={
              launchFailed
                ? t("settings.launch.failed")
                : t(mac ? "settings.launch.textMac" : "settings.launch.text")
            }
            checked={launch === true}
            disabled={launch === null && !launchFailed}
            onChange={(on) => {
              setLaunchFailed(false);
              store.bridge.setLaunchAtLogin(on).then(setLaunch, () => setLaunchFailed(true));
            }}
          />
          <div class="row-sizes">
            <span id="text-size-label">{t("settings.textSize")}</span>
            <div class="segmented" role="radiogroup" aria-labelledby="text-size-label">
              {TEXT_SIZES.map((size) => (
                <button
                  key={size}
                  type="button"
                  role="radio"
                  aria-checked={size === textSize}
                  class={size === textSize ? "segment segment-on" : "segment"}
                  onClick={() => store.setTextSize(size)}
                >
                  {`${size} %`}
                </button>
              ))}
            </div>
          </div>
        </section>
        <section class="section">
          <h3>{t("settings.help")}</h3>
          <Diagnostics />
        </section>
        <footer class="settings-footer">
          <p class="muted small">
            {t("settings.version", {
              value: `${store.bridge.version} · ${serviceVersion || "–"}`,
              app: store.bridge.version,
              service: serviceVersion || "–",
            })}
          </p>
          <UpdateControl />
          <div class="links">
            <Button
              kind="link"
              onClick={() => void store.bridge.openPage("privacy").catch(() => undefined)}
            >
              {t("settings.privacy")}
            </Button>
            <Button
              kind="link"
              onClick={() => void store.bridge.openPage("terms").catch(() => undefined)}
            >
              {t("settings.terms")}
            </Button>
          </div>
        </footer>
      </div>
    </section>
  );
}

function Diagnostics() {
  const { store, texts } = usePage();
  const { t } = texts;
  const [path, setPath] = useState<string | null>(null);
  const [busy, failure, send, setFailure] = useSend();
  const exportBundle = () =>
    send(async () => {
      const answer = await store.call<{ path?: unknown }>("diagnostics.export", {});
      setPath(typeof answer?.path === "string" ? answer.path : "");
    });
  return (
    <div class="diagnostics">
      <p class="muted small">{t("settings.diagnostics.text")}</p>
      <Button busy={busy} onClick={exportBundle}>
        {t("settings.diagnostics")}
      </Button>
      <ErrorBox code={failure} />
      {path !== null && (
        <div class="note note-good" role="status">
          <p>{t("settings.diagnostics.done")}</p>
          <code class="path">{`\u2068${path}\u2069`}</code>
          <Button
            kind="link"
            onClick={() => store.bridge.showDiagnostics().catch(() => setFailure("internal"))}
          >
            {t("settings.diagnostics.show")}
          </Button>
        </div>
      )}
    </div>
  );
}

function UpdateControl() {
  const { store, texts } = usePage();
  const { t } = texts;
  const ready = useCell(store.updateReady);
  const [result, setResult] = useState<string | null>(null);
  const [installFailed, setInstallFailed] = useState(false);
  const [busy, run] = useBusy();
  if (ready) {
    return (
      <div class="update-control">
        {installFailed && <span class="warning-text small">{t("update.failed")}</span>}
        <Button
          kind="link"
          busy={busy}
          onClick={() =>
            run(async () => {
              setInstallFailed(false);
              await store.bridge.installUpdate().catch(() => setInstallFailed(true));
            })
          }
        >
          {t(installFailed ? "common.tryAgain" : "update.install")}
        </Button>
      </div>
    );
  }
  const check = () =>
    run(async () => {
      setResult(null);
      try {
        const answer = await store.bridge.checkUpdate();
        setResult(answer === "ready" ? null : answer === "off" ? "update.off" : "update.current");
      } catch {
        setResult("update.checkFailed");
      }
    });
  return (
    <div class="update-control">
      <Button kind="link" busy={busy} onClick={check}>
        {t("update.check")}
      </Button>
      {result && (
        <span
          class={result === "update.checkFailed" ? "warning-text small" : "muted small"}
          role="status"
        >
          {t(result)}
        </span>
      )}
    </div>
  );
}
