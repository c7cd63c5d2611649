// The account panel: plan, billing, devices, password, sign-out and deletion.
import { useRef, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { formatDate } from "../format.ts";
import { useReset } from "../hooks.ts";
import type { Account } from "../types.ts";
import { Button, ErrorBox, Field, Icon, NewPasswordField, Note, useSend } from "../ui.tsx";
import type { Open } from "./home.tsx";
import { PanelHeader } from "./servers.tsx";
import { useShown } from "./status.tsx";
import { DeviceList } from "./verify.tsx";

export function AccountPanel({ open, close }: { open: Open; close: () => void }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const account = useCell(store.account);
  if (!account) return null;
  const premium = account.premium?.active === true;
  const devices = account.devices ?? [];
  const locale = texts.language.locale;
  return (
    <section class="panel-body account" aria-labelledby="account-title">
      <PanelHeader id="account-title" title={t("account.title")} close={close} />
      <div class="panel-scroll">
        <p class="account-email">
          <Icon name="person" />
          <span>{account.email}</span>
        </p>
        <section class={`section plan-card ${premium ? "plan-premium" : ""}`}>
          {premium ? (
            <>
              <h3>
                <Icon name="star" /> {t("account.premium")}
              </h3>
              <p class="muted">
                {account.premium.expiresAt
                  ? t(account.premium.renews ? "account.renews" : "account.ends", {
                      date: formatDate(account.premium.expiresAt, locale),
                    })
                  : t("account.forever")}
              </p>
              <Billing account={account} />
            </>
          ) : (
            <>
              <h3>{t("account.free")}</h3>
              <p class="muted">{t("account.free.text")}</p>
              <Button kind="primary" onClick={() => open("plans")}>
                {t("account.upgrade")}
              </Button>
            </>
          )}
        </section>
        <section class="section">
          <h3>{t("account.devices")}</h3>
          <p class="muted small">
            {t("account.devices.count", { count: devices.length, limit: account.deviceLimit })}
          </p>
          <DeviceList devices={devices} />
        </section>
        <PasswordChange />
        <SignOut />
        <Delete account={account} />
      </div>
    </section>
  );
}

function Billing({ account }: { account: Account }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const [opened, setOpened] = useState(false);
  const [busy, failure, send] = useSend();
  if (account.premium.source === "store")
    return <p class="muted small">{t("account.billing.store")}</p>;
  if (account.premium.source !== "stripe") return null;
  return (
    <>
      <Button
        busy={busy}
        onClick={() =>
          send(async () => {
            setOpened(false);
            await store.call("billing.portal", {});
            setOpened(true);
          })
        }
      >
        {t("account.billing")}
      </Button>
      {opened && <Note tone="good">{t("account.billing.opened")}</Note>}
      <ErrorBox code={failure} />
    </>
  );
}

function PasswordChange() {
  const { store, texts } = usePage();
  const { t } = texts;
  const [open, setOpen] = useState(false);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [errors, setErrors] = useState<{ current?: string; next?: string }>({});
  const [done, setDone] = useState(false);
  const [busy, failure, send] = useSend();
  const currentRef = useRef<HTMLInputElement>(null);
  const nextRef = useRef<HTMLInputElement>(null);
  useReset(() => setOpen(false));

  const submit = (e: Event) => {
    e.preventDefault();
    const currentOk = current.length > 0;
    const nextOk = next.length > 0;
    setErrors({
      current: currentOk ? undefined : t("auth.missingPassword"),
      next: nextOk ? undefined : t("auth.missingPassword"),
    });
    if (!currentOk) return currentRef.current?.focus();
    if (!nextOk) return nextRef.current?.focus();
    void send(
      async () => {
        await store.call("account.changePassword", { currentPassword: current, newPassword: next });
        setDone(true);
        setOpen(false);
        setCurrent("");
        setNext("");
      },
      (code) => {
        if (code === "invalid_credentials") {
          setErrors({ current: t("account.password.wrong") });
          currentRef.current?.focus();
        } else if (code === "weak_password") {
          setErrors({ next: texts.errorLine(code) });
          nextRef.current?.focus();
        } else return false;
        return true;
      },
    );
  };
  return (
    <section class="section">
      <h3>{t("account.password")}</h3>
      {done && <Note tone="good">{t("account.password.done")}</Note>}
      {!open ? (
        <Button
          onClick={() => {
            setDone(false);
            setOpen(true);
          }}
        >
          {t("account.password.change")}
        </Button>
      ) : (
        <form onSubmit={submit} noValidate>
          <p class="muted small">{t("account.password.text")}</p>
          <Field
            label={t("account.password.current")}
            type="password"
            autocomplete="current-password"
            value={current}
            onInput={setCurrent}
            error={errors.current}
            inputRef={currentRef}
            autoFocus
          />
          <NewPasswordField
            label={t("auth.newPassword")}
            value={next}
            onInput={setNext}
            error={errors.next}
            inputRef={nextRef}
          />
          <ErrorBox code={failure} />
          <div class="actions">
            <Button kind="primary" type="submit" busy={busy}>
              {t("account.password.change")}
            </Button>
            <Button kind="quiet" onClick={() => setOpen(false)}>
              {t("common.cancel")}
            </Button>
          </div>
        </form>
      )}
    </section>
  );
}

function SignOut() {
  const { store, texts } = usePage();
  const { t } = texts;
  const { phase, settings } = useShown();
  const [confirm, setConfirm] = useState(false);
  const [busy, failure, send] = useSend();
  useReset(() => setConfirm(false));
  const question =
    settings.killSwitch === "always"
      ? "account.signOut.always"
      : phase !== "disconnected" && phase !== "blocked"
        ? "account.signOut.connected"
        : "account.signOut.confirm";
  return (
    <section class="section">
      {!confirm ? (
        <Button onClick={() => setConfirm(true)}>{t("account.signOut")}</Button>
      ) : (
        <div class="confirm" role="group">
          <p>{t(question)}</p>
          <ErrorBox code={failure} />
          <div class="actions">
            <Button kind="primary" busy={busy} onClick={() => send(() => store.signOut())}>
              {t("account.signOut")}
            </Button>
            <Button kind="quiet" onClick={() => setConfirm(false)}>
              {t("common.cancel")}
            </Button>
          </div>
        </div>
      )}
    </section>
  );
}

function Delete({ account }: { account: Account }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const { settings } = useShown();
  const [open, setOpen] = useState(false);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | undefined>();
  const [busy, failure, send] = useSend();
  const ref = useRef<HTMLInputElement>(null);
  useReset(() => setOpen(false));
  const submit = (e: Event) => {
    e.preventDefault();
    if (!password) {
      setError(t("auth.missingPassword"));
      return ref.current?.focus();
    }
    setError(undefined);
    void send(
      () => store.call("account.delete", { password }),
      (code) => {
        if (code !== "invalid_credentials") return false;
        setError(t("account.password.wrong"));
        ref.current?.focus();
        return true;
      },
    );
  };
  return (
    <section class="section danger-zone">
      {!open ? (
        <Button kind="quiet" class="danger-text" onClick={() => setOpen(true)}>
          {t("account.delete")}
        </Button>
      ) : (
        <form onSubmit={submit} noValidate>
          <h3>{t("account.delete.title")}</h3>
          <p class="small">{t("account.delete.text")}</p>
          {settings.killSwitch === "always" && (
            <p class="warning-text small">{t("account.delete.always")}</p>
          )}
          <Field
            label={t("auth.password")}
            type="password"
            autocomplete="current-password"
            value={password}
            onInput={setPassword}
            error={error}
            inputRef={ref}
            autoFocus
          />
          <ErrorBox code={failure}>
            {failure === "subscription_active" &&
              (account.premium.source === "store" ? (
                <p>{t("account.billing.store")}</p>
              ) : (
                <Billing account={account} />
              ))}
          </ErrorBox>
          <div class="actions">
            <Button kind="danger" type="submit" busy={busy}>
              {t("account.delete.submit")}
            </Button>
            <Button kind="quiet" onClick={() => setOpen(false)}>
              {t("common.cancel")}
            </Button>
          </div>
        </form>
      )}
    </section>
  );
}
