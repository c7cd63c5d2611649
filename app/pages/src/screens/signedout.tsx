// The screens of a signed-out user: welcome, sign-in, registration, and the password reset.
import type { Ref } from "preact";
import { useRef, useState } from "preact/hooks";
import { usePage } from "../context.ts";
import { resetCode, resetCodeComplete, validEmail } from "../format.ts";
import { secondsLeft, useNow } from "../hooks.ts";
import type { Account } from "../types.ts";
import {
  Button,
  ErrorBox,
  Field,
  IconButton,
  Logo,
  NewPasswordField,
  Note,
  Orb,
  useBusy,
  useFailure,
  useSend,
} from "../ui.tsx";
import { WorldMap } from "./map.tsx";
import { Banner, StatusCard, useShown } from "./status.tsx";
import { UpdateBanner } from "./update.tsx";

type Screen = "welcome" | "signIn" | "register" | "forgot" | "reset";

const normal = (email: string) => email.trim().toLowerCase();
export const RESEND_WAIT_MS = 60_000;

export function SignedOut() {
  const { store } = usePage();
  const [screen, setScreen] = useState<Screen>("welcome");
  const [email, setEmailValue] = useState("");
  const [resetDone, setResetDone] = useState(false);
  // The resend wait of the password reset, for one e-mail; every edit and every send grows the
  // counter, so that only the latest send can change the wait or the screen.
  const [wait, setWait] = useState<{ email: string; until: number } | null>(null);
  const sends = useRef(0);

  const setEmail = (value: string) => {
    sends.current++;
    setEmailValue(value);
  };
  const go = (next: Screen) => {
    if (next !== "signIn") setResetDone(false);
    setScreen(next);
  };
  const sendReset = async (): Promise<boolean> => {
    const mine = ++sends.current;
    const address = email.trim();
    await store.call("account.forgotPassword", { email: address });
    if (mine !== sends.current) return false;
    setWait({ email: normal(address), until: store.clock.now() + RESEND_WAIT_MS });
    return true;
  };
  const waitFor = wait && wait.email === normal(email) ? wait.until : null;

  const shared = { email, setEmail, go };
  switch (screen) {
    case "welcome":
      return <Welcome go={go} />;
    case "signIn":
      return <SignIn {...shared} resetDone={resetDone} />;
    case "register":
      return <Register {...shared} />;
    case "forgot":
      return <Forgot {...shared} waitFor={waitFor} sendReset={sendReset} />;
    case "reset":
      return (
        <Reset
          {...shared}
          waitFor={waitFor}
          sendReset={sendReset}
          done={() => {
            setResetDone(true);
            setScreen("signIn");
          }}
        />
      );
  }
}

function Welcome({ go }: { go: (screen: Screen) => void }) {
  const { texts } = usePage();
  const { t } = texts;
  const { look, phase } = useShown();
  const free = useRef<HTMLDivElement>(null);
  return (
    <main class="screen welcome">
      <WorldMap free={free} country={null} bottomIsFree />
      <div class="welcome-top">
        <Orb look={look}>
          <Logo size={56} />
        </Orb>
      </div>
      <div class="welcome-free" ref={free} />
      <div class="welcome-body">
        <StatusCard signedOut />
        {phase === "disconnected" && <Banner />}
        <h1>{t("welcome.title")}</h1>
        <p class="lead">{t("welcome.text")}</p>
        <div class="actions">
          <Button kind="primary" onClick={() => go("register")}>
            {t("welcome.create")}
          </Button>
          <Button onClick={() => go("signIn")}>{t("welcome.signIn")}</Button>
        </div>
        <UpdateBanner />
      </div>
    </main>
  );
}

interface Shared {
  email: string;
  setEmail: (value: string) => void;
  go: (screen: Screen) => void;
}

function FormScreen({
  title,
  text,
  back,
  children,
}: {
  title: string;
  text?: string;
  back: () => void;
  children: preact.ComponentChildren;
}) {
  const { texts } = usePage();
  return (
    <main class="screen form-screen">
      <header class="form-header">
        <IconButton icon="back" label={texts.t("common.back")} onClick={back} />
        <Logo size={28} />
      </header>
      <div class="form-body">
        <StatusCard signedOut />
        <h1>{title}</h1>
        {text && <p class="lead">{text}</p>}
        {children}
      </div>
    </main>
  );
}

// The e-mail field of the signed-out screens, which share its value.
function EmailField({
  email,
  setEmail,
  error,
  inputRef,
  autoFocus,
}: Pick<Shared, "email" | "setEmail"> & {
  error: string | undefined;
  inputRef: Ref<HTMLInputElement>;
  autoFocus?: boolean;
}) {
  const { t } = usePage().texts;
  return (
    <Field
      label={t("auth.email")}
      type="email"
      autocomplete="username"
      value={email}
      onInput={setEmail}
      error={error}
      inputRef={inputRef}
      autoFocus={autoFocus}
    />
  );
}

// Focuses the first of the fields that failed the check; true when all passed.
function check(fields: [boolean, { current: HTMLInputElement | null }][]): boolean {
  const first = fields.find(([ok]) => !ok);
  first?.[1].current?.focus();
  return !first;
}

// The e-mail and password of sign-in and registration: both are checked before `method` is sent,
// and the account it answers with starts the verification wait. `claim` may show a failure under
// the password instead of in the box.
function useCredentials(
  email: string,
  method: "account.login" | "account.register",
  claim?: (code: string) => string | undefined,
) {
  const { store, texts } = usePage();
  const { t } = texts;
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<{ email?: string; password?: string }>({});
  const [busy, failure, send] = useSend();
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  const submit = (e: Event) => {
    e.preventDefault();
    const emailOk = validEmail(email);
    const passwordOk = password.length > 0;
    setErrors({
      email: emailOk ? undefined : t("auth.missingEmail"),
      password: passwordOk ? undefined : t("auth.missingPassword"),
    });
    if (
      !check([
        [emailOk, emailRef],
        [passwordOk, passwordRef],
      ])
    )
      return;
    void send(
      async () => {
        const answer = await store.call<{ account?: Account }>(method, {
          email: email.trim(),
          password,
        });
        store.startVerificationWait(answer?.account);
      },
      (code) => {
        const shown = claim?.(code);
        if (shown === undefined) return false;
        setErrors({ password: shown });
        passwordRef.current?.focus();
        return true;
      },
    );
  };
  return { password, setPassword, errors, failure, busy, emailRef, passwordRef, submit };
}

function SignIn({ email, setEmail, go, resetDone }: Shared & { resetDone: boolean }) {
  const { t } = usePage().texts;
  const form = useCredentials(email, "account.login");
  return (
    <FormScreen title={t("signIn.title")} back={() => go("welcome")}>
      {resetDone && <Note tone="good">{t("reset.done")}</Note>}
      <form onSubmit={form.submit} noValidate>
        <EmailField
          email={email}
          setEmail={setEmail}
          error={form.errors.email}
          inputRef={form.emailRef}
          autoFocus
        />
        <Field
          label={t("auth.password")}
          type="password"
          autocomplete="current-password"
          value={form.password}
          onInput={form.setPassword}
          error={form.errors.password}
          inputRef={form.passwordRef}
        />
        <ErrorBox code={form.failure} />
        <Button kind="primary" type="submit" busy={form.busy} class="wide">
          {t("signIn.submit")}
        </Button>
      </form>
      <div class="links">
        <Button kind="link" onClick={() => go("forgot")}>
          {t("signIn.forgot")}
        </Button>
        <span class="muted">
          {t("signIn.noAccount")}{" "}
          <Button kind="link" onClick={() => go("register")}>
            {t("welcome.create")}
          </Button>
        </span>
      </div>
    </FormScreen>
  );
}

function Register({ email, setEmail, go }: Shared) {
  const { texts } = usePage();
  const { t } = texts;
  // A weak password is told under its field.
  const form = useCredentials(email, "account.register", (code) =>
    code === "weak_password" ? texts.errorLine(code) : undefined,
  );
  const failure = form.failure;
  return (
    <FormScreen title={t("register.title")} back={() => go("welcome")}>
      <form onSubmit={form.submit} noValidate>
        <EmailField
          email={email}
          setEmail={setEmail}
          error={form.errors.email}
          inputRef={form.emailRef}
          autoFocus
        />
        <NewPasswordField
          label={t("auth.password")}
          value={form.password}
          onInput={form.setPassword}
          error={form.errors.password}
          inputRef={form.passwordRef}
        />
        <ErrorBox code={failure}>
          {(failure === "account_exists" || failure === "not_signed_in") && (
            <Button kind="link" onClick={() => go("signIn")}>
              {t("welcome.signIn")}
            </Button>
          )}
        </ErrorBox>
        <Button kind="primary" type="submit" busy={form.busy} class="wide">
          {t("register.submit")}
        </Button>
      </form>
      <div class="links">
        <span class="muted">
          {t("register.hasAccount")}{" "}
          <Button kind="link" onClick={() => go("signIn")}>
            {t("welcome.signIn")}
          </Button>
        </span>
      </div>
    </FormScreen>
  );
}

interface ResetProps extends Shared {
  waitFor: number | null;
  // Asks for the reset e-mail; false when a later edit or send has overtaken it.
  sendReset: () => Promise<boolean>;
}

function Forgot({ email, setEmail, go, waitFor, sendReset }: ResetProps) {
  const { texts } = usePage();
  const { t } = texts;
  const [error, setError] = useState<string | undefined>();
  const [busy, failure, send] = useSend();
  const emailRef = useRef<HTMLInputElement>(null);
  const now = useNow(1000, waitFor !== null);
  const left = secondsLeft(waitFor, now);

  const submit = (e: Event) => {
    e.preventDefault();
    const ok = validEmail(email);
    setError(ok ? undefined : t("auth.missingEmail"));
    if (!check([[ok, emailRef]]) || left > 0) return;
    void send(async () => {
      if (await sendReset()) go("reset");
    });
  };
  return (
    <FormScreen title={t("forgot.title")} text={t("forgot.text")} back={() => go("signIn")}>
      <form onSubmit={submit} noValidate>
        <EmailField email={email} setEmail={setEmail} error={error} inputRef={emailRef} autoFocus />
        <ErrorBox code={failure} />
        <Button kind="primary" type="submit" busy={busy} class="wide" disabled={left > 0}>
          {left > 0 ? t("verify.wait", { seconds: left }) : t("forgot.submit")}
        </Button>
      </form>
    </FormScreen>
  );
}

function Reset({
  email,
  setEmail,
  go,
  waitFor,
  sendReset,
  done,
}: ResetProps & { done: () => void }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<{ email?: string; code?: string; password?: string }>({});
  const [resent, setResent] = useState(false);
  const [failure, attempt] = useFailure();
  const [busy, run] = useBusy();
  const [resending, runResend] = useBusy();
  const emailRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const now = useNow(1000, waitFor !== null);
  const left = secondsLeft(waitFor, now);

  const submit = (e: Event) => {
    e.preventDefault();
    const emailOk = validEmail(email);
    const codeOk = resetCodeComplete(code);
    const passwordOk = password.length > 0;
    setErrors({
      email: emailOk ? undefined : t("auth.missingEmail"),
      code: codeOk ? undefined : t("reset.missingCode"),
      password: passwordOk ? undefined : t("auth.missingPassword"),
    });
    if (
      !check([
        [emailOk, emailRef],
        [codeOk, codeRef],
        [passwordOk, passwordRef],
      ])
    )
      return;
    void run(() =>
      attempt(async () => {
        await store.call("account.resetPassword", {
          email: email.trim(),
          code,
          newPassword: password,
        });
        done();
      }),
    );
  };
  const resend = () =>
    runResend(() =>
      attempt(async () => {
        setResent(false);
        if (await sendReset()) setResent(true);
      }),
    );
  return (
    <FormScreen
      title={t("reset.title")}
      text={t("reset.text", { email: `\u2068${email.trim()}\u2069` })}
      back={() => go("forgot")}
    >
      <form onSubmit={submit} noValidate>
        <EmailField email={email} setEmail={setEmail} error={errors.email} inputRef={emailRef} />
        <Field
          label={t("reset.code")}
          value={code}
          onInput={setCode}
          format={resetCode}
          placeholder="XXXX-XXXX"
          autocomplete="one-time-code"
          error={errors.code}
          inputRef={codeRef}
          autoFocus
        />
        <NewPasswordField
          label={t("auth.newPassword")}
          value={password}
          onInput={setPassword}
          error={errors.password}
          inputRef={passwordRef}
        />
        <ErrorBox code={failure} />
        {resent && <Note tone="good">{t("verify.sent")}</Note>}
        <Button kind="primary" type="submit" busy={busy} class="wide">
          {t("reset.submit")}
        </Button>
      </form>
      <p class="muted small">{t("reset.note")}</p>
      <div class="links">
        <Button kind="link" onClick={resend} busy={resending} disabled={left > 0}>
          {left > 0 ? t("verify.wait", { seconds: left }) : t("verify.again")}
        </Button>
      </div>
    </FormScreen>
  );
}
