// The verify screen (signed in, e-mail not confirmed) and the device-limit screen (signed in,
// this device not linked), with the device list they share with the account panel.
import { useRef, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { formatDate, verifyCode } from "../format.ts";
import { secondsLeft, useNow, useReset } from "../hooks.ts";
import type { Account, Device } from "../types.ts";
import { Button, ErrorBox, Field, Icon, Logo, Note, useBusy, useFailure, useSend } from "../ui.tsx";
import { Banner, StatusCard } from "./status.tsx";

function SignedInScreen({ children }: { children: preact.ComponentChildren }) {
  return (
    <main class="screen form-screen">
      <header class="form-header">
        <Logo size={28} />
      </header>
      <div class="form-body">
        <StatusCard />
        <Banner />
        {children}
      </div>
    </main>
  );
}

function SignOutButton({ label }: { label: string }) {
  const { store } = usePage();
  const [busy, failure, send] = useSend();
  return (
    <>
      <ErrorBox code={failure} />
      <Button kind="quiet" busy={busy} onClick={() => send(() => store.signOut())}>
        {label}
      </Button>
    </>
  );
}

export function VerifyScreen({ account }: { account: Account }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const wait = useCell(store.verificationWait);
  const [code, setCode] = useState("");
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState<string | undefined>();
  const [sent, setSent] = useState(false);
  const [failure, attempt] = useFailure();
  const [busy, run] = useBusy();
  const [sending, runSend] = useBusy();
  const codeRef = useRef<HTMLInputElement>(null);
  const until = wait && wait.account === account.id ? wait.until : null;
  const now = useNow(1000, until !== null);
  const left = secondsLeft(until, now);

  const submit = (e: Event) => {
    e.preventDefault();
    const ok = code.length === 6;
    setError(ok ? undefined : t("verify.missing"));
    if (!ok) {
      codeRef.current?.focus();
      return;
    }
    void run(() => attempt(() => store.call("account.verifyEmail", { code, remember })));
  };
  const resend = () =>
    runSend(() =>
      attempt(async () => {
        setSent(false);
        await store.call("account.verifyEmail", {});
        store.startVerificationWait({ ...account, emailVerified: false });
        setSent(true);
      }),
    );
  return (
    <SignedInScreen>
      <h1>{t(account.verificationPurpose === "login" ? "verify.login" : "verify.title")}</h1>
      <p class="lead">{t("verify.text", { email: `\u2068${account.email}\u2069` })}</p>
      <form onSubmit={submit} noValidate>
        <Field
          label={t("verify.code")}
          value={code}
          onInput={setCode}
          format={verifyCode}
          inputMode="numeric"
          autocomplete="one-time-code"
          placeholder="000000"
          error={error}
          inputRef={codeRef}
          autoFocus
        />
        <label class="check">
          <input
            type="checkbox"
            checked={remember}
            onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)}
          />
          {t("verify.remember")}
        </label>
        <ErrorBox code={failure} />
        {sent && <Note tone="good">{t("verify.sent")}</Note>}
        <Button kind="primary" type="submit" busy={busy} class="wide">
          {t("verify.submit")}
        </Button>
      </form>
      <p class="muted small">{t("verify.spam")}</p>
      <div class="links">
        <Button kind="link" busy={sending} disabled={left > 0} onClick={resend}>
          {left > 0 ? t("verify.wait", { seconds: left }) : t("verify.again")}
        </Button>
        <SignOutButton label={t("verify.signOut")} />
      </div>
    </SignedInScreen>
  );
}

export function DeviceList({ devices }: { devices: readonly Device[] }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const [confirm, setConfirm] = useState<string | null>(null);
  const [busy, failure, send] = useSend();
  useReset(() => setConfirm(null));
  const locale = texts.language.locale;
  return (
    <>
      <ErrorBox code={failure} />
      <ul class="devices">
        {devices.map((device) => (
          <li key={device.id} class="device">
            <Icon
              name={
                device.platform === "ios" || device.platform === "android" ? "phone" : "computer"
              }
              class="device-icon"
            />
            <div class="device-text">
              <strong>{device.name}</strong>
              <span class="muted">
                {device.current
                  ? t("account.device.this")
                  : t("account.device.since", { date: formatDate(device.linkedAt, locale) })}
              </span>
            </div>
            {!device.current && confirm !== device.id && (
              <Button
                kind="quiet"
                aria-label={t("account.device.removeLabel", { name: device.name })}
                onClick={() => setConfirm(device.id)}
              >
                {t("account.device.remove")}
              </Button>
            )}
            {confirm === device.id && (
              <div class="confirm" role="group">
                <p>{t("account.device.confirm", { name: device.name })}</p>
                <div class="actions">
                  <Button
                    kind="danger"
                    busy={busy}
                    onClick={() =>
                      send(async () => {
                        await store.call("account.removeDevice", { deviceId: device.id });
                        setConfirm(null);
                      })
                    }
                  >
                    {t("account.device.remove")}
                  </Button>
                  <Button kind="quiet" onClick={() => setConfirm(null)}>
                    {t("common.cancel")}
                  </Button>
                </div>
              </div>
            )}
          </li>
        ))}
      </ul>
    </>
  );
}

export function DeviceLimitScreen({ account }: { account: Account }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const devices = account.devices ?? [];
  const room = devices.length < account.deviceLimit;
  const [busy, failure, send, setFailure] = useSend();
  const add = () =>
    send(async () => {
      const answer = await store.call<{ deviceLinked?: boolean }>("account.linkDevice", {});
      if (answer?.deviceLinked === false) setFailure("device_limit");
    });
  return (
    <SignedInScreen>
      <h1>{t("deviceLimit.title", { count: devices.length })}</h1>
      <p class="lead">
        {t(room ? "deviceLimit.ready" : "deviceLimit.text", {
          limit: account.deviceLimit,
          count: devices.length,
        })}
      </p>
      <DeviceList devices={devices} />
      <ErrorBox code={failure} />
      <div class="actions">
        {room && (
          <Button kind="primary" busy={busy} onClick={add}>
            {t("deviceLimit.add")}
          </Button>
        )}
        <SignOutButton label={t("deviceLimit.other")} />
      </div>
    </SignedInScreen>
  );
}
