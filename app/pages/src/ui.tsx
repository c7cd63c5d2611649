// The small parts that every screen uses.
import type { ComponentChildren, JSX, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { PageError } from "./bridge.ts";
import type { Look } from "./connection.ts";
import { usePage } from "./context.ts";
import { FLAG_CODES } from "./flags.ts";
import logoUrl from "../generated/logo.webp";

const ICONS = {
  lock: "M7 10V8a5 5 0 0 1 10 0v2h1a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1h1Zm2 0h6V8a3 3 0 0 0-6 0v2Zm3 4a1.5 1.5 0 0 0-1 2.6V18h2v-1.4a1.5 1.5 0 0 0-1-2.6Z",
  unlock:
    "M9 10V8a3 3 0 0 1 5.8-1h2.1A5 5 0 0 0 7 8v2H6a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-9a1 1 0 0 0-1-1H9Zm3 4a1.5 1.5 0 0 0-1 2.6V18h2v-1.4a1.5 1.5 0 0 0-1-2.6Z",
  warning: "M12 3 2 20h20L12 3Zm-1 6h2v6h-2V9Zm0 8h2v2h-2v-2Z",
  gear: "M19.4 13a7.5 7.5 0 0 0 0-2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-1.7-1L15 3.5h-4L10.6 6a7 7 0 0 0-1.7 1l-2.4-1-2 3.4 2 1.6a7.5 7.5 0 0 0 0 2l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 1.7 1l.4 2.5h4l.4-2.5a7 7 0 0 0 1.7-1l2.4 1 2-3.4-2.1-1.6ZM12 15.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7Z",
  person:
    "M12 12a4.5 4.5 0 1 0 0-9 4.5 4.5 0 0 0 0 9Zm0 2c-4.4 0-8 2.2-8 5v2h16v-2c0-2.8-3.6-5-8-5Z",
  close:
    "M6.4 5 5 6.4 10.6 12 5 17.6 6.4 19l5.6-5.6 5.6 5.6 1.4-1.4-5.6-5.6L19 6.4 17.6 5 12 10.6 6.4 5Z",
  back: "M15.4 5 8.4 12l7 7 1.4-1.4-5.6-5.6 5.6-5.6L15.4 5Z",
  chevron: "M8.6 5 7.2 6.4l5.6 5.6-5.6 5.6L8.6 19l7-7-7-7Z",
  search:
    "M10 3a7 7 0 0 1 5.6 11.2l5 5-1.4 1.4-5-5A7 7 0 1 1 10 3Zm0 2a5 5 0 1 0 0 10 5 5 0 0 0 0-10Z",
  globe:
    "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20Zm6.9 6h-3a15 15 0 0 0-1.3-3.9A8 8 0 0 1 18.9 8ZM12 4c.8 1.1 1.5 2.5 1.9 4h-3.8c.4-1.5 1.1-2.9 1.9-4ZM4.3 14a8 8 0 0 1 0-4h3.3a16 16 0 0 0 0 4H4.3Zm.8 2h3a15 15 0 0 0 1.3 3.9A8 8 0 0 1 5.1 16Zm3-8h-3a8 8 0 0 1 4.3-3.9A15 15 0 0 0 8.1 8ZM12 20c-.8-1.1-1.5-2.5-1.9-4h3.8c-.4 1.5-1.1 2.9-1.9 4Zm2.3-6H9.7a14 14 0 0 1 0-4h4.6a14 14 0 0 1 0 4Zm.3 5.9a15 15 0 0 0 1.3-3.9h3a8 8 0 0 1-4.3 3.9Zm1.8-5.9a16 16 0 0 0 0-4h3.3a8 8 0 0 1 0 4h-3.3Z",
  star: "m12 3 2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9L12 3Z",
  bolt: "M13 2 4 14h6l-1 8 9-12h-6l1-8Z",
  phone:
    "M7 2h10a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1Zm1 2v14h8V4H8Zm4 15a1 1 0 1 0 0 2 1 1 0 0 0 0-2Z",
  computer:
    "M3 4h18a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1h-7v2h3v2H7v-2h3v-2H3a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1Zm1 2v9h16V6H4Z",
  check: "m9.5 16.2-4.2-4.2-1.4 1.4 5.6 5.6 11-11-1.4-1.4-9.6 9.6Z",
  eye: "M12 5c5 0 9 4.5 10 7-1 2.5-5 7-10 7S3 14.5 2 12c1-2.5 5-7 10-7Zm0 3a4 4 0 1 0 0 8 4 4 0 0 0 0-8Zm0 2a2 2 0 1 1 0 4 2 2 0 0 1 0-4Z",
  eyeOff:
    "m3.3 2 18.7 18.7-1.4 1.4-3.3-3.3A10.6 10.6 0 0 1 12 20c-5 0-9-4.5-10-7 .6-1.5 2.1-3.6 4.3-5.2L1.9 3.4 3.3 2ZM8 9.4A4 4 0 0 0 13.6 15l-1.6-1.6a2 2 0 0 1-2.4-2.4L8 9.4ZM12 6c5 0 9 4.5 10 7-.5 1.2-1.6 2.8-3.1 4.2L16 14.3a4 4 0 0 0-5.3-5.3L8.6 6.9A10 10 0 0 1 12 6Z",
  down: "M11 4h2v11.2l4.6-4.6 1.4 1.4-7 7-7-7 1.4-1.4 4.6 4.6V4Z",
  up: "M13 20h-2V8.8l-4.6 4.6L5 12l7-7 7 7-1.4 1.4L13 8.8V20Z",
  shield: "M12 2 4 5v6c0 5 3.4 9.7 8 11 4.6-1.3 8-6 8-11V5l-8-3Z",
  file: "M6 2h8l6 6v13a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1Zm7 1.5V9h5.5L13 3.5Z",
} as const;

export type IconName = keyof typeof ICONS;

export function Icon({ name, class: cls }: { name: IconName; class?: string }) {
  return (
    <svg class={`icon ${cls ?? ""}`} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={ICONS[name]} />
    </svg>
  );
}

export function Logo({ size = 32 }: { size?: number }) {
  return <img class="logo" src={logoUrl} width={size} height={size} alt="" />;
}

const FLAGS = new Set(FLAG_CODES);

// A country's flag in a round frame; a country without an image, or an image that cannot be
// loaded, shows a globe.
export function Flag({ country, size = 28 }: { country: string; size?: number }) {
  const [broken, setBroken] = useState(false);
  if (broken || !FLAGS.has(country)) {
    return (
      <span class="flag flag-globe" style={{ width: `${size / 16}rem`, height: `${size / 16}rem` }}>
        <Icon name="globe" />
      </span>
    );
  }
  return (
    <img
      class="flag"
      src={`/flags/${country}.webp`}
      alt=""
      width={size}
      height={size}
      style={{ width: `${size / 16}rem`, height: `${size / 16}rem` }}
      onError={() => setBroken(true)}
      loading="lazy"
    />
  );
}

export function Orb({
  look,
  small,
  children,
}: {
  look: Look;
  small?: boolean;
  children?: ComponentChildren;
}) {
  return (
    <span class={`orb orb-${look} ${small ? "orb-small" : ""}`}>
      <span class="orb-ring" aria-hidden="true" />
      <span class="orb-core">
        {children ?? (
          <Icon name={look === "off" ? "unlock" : look === "blocked" ? "warning" : "lock"} />
        )}
      </span>
    </span>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role="status" aria-label={label} />;
}

type ButtonProps = JSX.ButtonHTMLAttributes<HTMLButtonElement> & {
  kind?: "primary" | "secondary" | "quiet" | "danger" | "link";
  busy?: boolean;
};

export function Button({
  kind = "secondary",
  busy,
  children,
  class: cls,
  type,
  ...rest
}: ButtonProps) {
  return (
    <button
      type={(type as "button" | "submit" | undefined) ?? "button"}
      class={`button button-${kind} ${cls ?? ""}`}
      aria-busy={busy ? "true" : undefined}
      {...rest}
    >
      {busy && <span class="spinner spinner-inline" aria-hidden="true" />}
      {children}
    </button>
  );
}

export function IconButton({
  icon,
  label,
  onClick,
  class: cls,
}: {
  icon: IconName;
  label: string;
  onClick: () => void;
  class?: string;
}) {
  return (
    <button
      type="button"
      class={`icon-button ${cls ?? ""}`}
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
}

// An error's title and text from the table, in a box near the form that sent it.
export function ErrorBox({
  code,
  children,
}: {
  code: string | null;
  children?: ComponentChildren;
}) {
  const { texts } = usePage();
  if (!code) return null;
  const { title, text } = texts.error(code);
  return (
    <div class="error-box" role="alert">
      <Icon name="warning" class="error-icon" />
      <div>
        <strong>{title}</strong>
        <p>{text}</p>
        {children}
      </div>
    </div>
  );
}

export function Note({
  children,
  tone = "info",
}: {
  children: ComponentChildren;
  tone?: "info" | "good";
}) {
  return (
    <p class={`note note-${tone}`} role="status">
      {tone === "good" && <Icon name="check" />}
      {children}
    </p>
  );
}

let nextId = 0;
export const useId = (): string => useState(() => `f${++nextId}`)[0];

interface FieldProps {
  label: string;
  value: string;
  onInput: (value: string) => void;
  type?: string;
  autocomplete?: string;
  error?: string | null;
  hint?: string;
  placeholder?: string;
  inputMode?: "numeric" | "text" | "email";
  inputRef?: Ref<HTMLInputElement>;
  // Puts what was typed or pasted into its shown form, at once and in the field itself.
  format?: (text: string) => string;
  autoFocus?: boolean;
}

export function Field({
  label,
  value,
  onInput,
  type = "text",
  autocomplete,
  error,
  hint,
  placeholder,
  inputMode,
  inputRef,
  format,
  autoFocus,
}: FieldProps) {
  const id = useId();
  const [shown, setShown] = useState(false);
  const { texts } = usePage();
  const own = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (autoFocus) own.current?.focus();
  }, []);
  const setRef = (el: HTMLInputElement | null) => {
    own.current = el;
    if (typeof inputRef === "function") inputRef(el);
    else if (inputRef) inputRef.current = el;
  };
  const password = type === "password";
  const described = error ? `${id}-error` : hint ? `${id}-hint` : "";
  return (
    <div class={`field ${error ? "field-invalid" : ""}`}>
      <label for={id}>{label}</label>
      <div class="field-box">
        <input
          id={id}
          ref={setRef}
          type={password && shown ? "text" : type}
          value={value}
          autocomplete={autocomplete}
          placeholder={placeholder}
          inputMode={inputMode}
          spellcheck={false}
          aria-invalid={error ? "true" : undefined}
          aria-describedby={described || undefined}
          onInput={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            // A text whose shown form equals the last one draws nothing again, so the field
            // is set here; otherwise a dropped character would stay on screen.
            const text = format ? format(input.value) : input.value;
            if (text !== input.value) input.value = text;
            onInput(text);
          }}
        />
        {password && (
          <button
            type="button"
            class="field-eye"
            aria-label={texts.t(shown ? "auth.hidePassword" : "auth.showPassword")}
            aria-pressed={shown}
            onClick={() => setShown(!shown)}
          >
            <Icon name={shown ? "eyeOff" : "eye"} />
          </button>
        )}
      </div>
      {error && (
        <p class="field-error" id={`${id}-error`}>
          {error}
        </p>
      )}
      {hint && !error && (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      )}
    </div>
  );
}

export function Switch({
  label,
  text,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  text?: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="row-switch">
      <div class="row-text">
        <label for={id}>{label}</label>
        {text && <p id={`${id}-text`}>{text}</p>}
      </div>
      <input
        id={id}
        type="checkbox"
        role="switch"
        class="switch"
        checked={checked}
        disabled={disabled}
        aria-describedby={text ? `${id}-text` : undefined}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </div>
  );
}

export interface Choice {
  value: string;
  label: string;
  text?: string;
}

// A password being chosen, with the rule that it must meet under it.
export function NewPasswordField(props: Omit<FieldProps, "type" | "autocomplete" | "hint">) {
  const { texts } = usePage();
  return (
    <Field
      {...props}
      type="password"
      autocomplete="new-password"
      hint={texts.t("register.passwordHint")}
    />
  );
}

// A group of radio choices, each with an optional line of text.
export function Choices({
  name,
  legend,
  choices,
  value,
  onChange,
}: {
  name: string;
  legend: string;
  choices: Choice[];
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <fieldset class="choices">
      <legend class="visually-hidden">{legend}</legend>
      {choices.map((choice) => (
        <label key={choice.value} class={`choice ${choice.value === value ? "choice-on" : ""}`}>
          <input
            type="radio"
            name={name}
            value={choice.value}
            checked={choice.value === value}
            onChange={() => onChange(choice.value)}
          />
          <span class="choice-text">
            <span class="choice-label">{choice.label}</span>
            {choice.text && <span class="choice-sub">{choice.text}</span>}
          </span>
        </label>
      ))}
    </fieldset>
  );
}

// A form that sends nothing while its previous send is busy.
export function useBusy(): [boolean, <T>(work: () => Promise<T>) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return [busy, run];
}

// Runs a form's work and keeps the code of its failure for the form's error box; `claim` may take a
// code for a field instead, by returning true.
export type Attempt = (
  work: () => Promise<unknown>,
  claim?: (code: string) => boolean,
) => Promise<void>;

// The failure that a form's error box shows, which every attempt clears first.
export function useFailure(): [string | null, Attempt, (code: string | null) => void] {
  const [failure, setFailure] = useState<string | null>(null);
  const attempt: Attempt = async (work, claim) => {
    setFailure(null);
    try {
      await work();
    } catch (reason) {
      const { code } = PageError.from(reason);
      if (!claim?.(code)) setFailure(code);
    }
  };
  return [failure, attempt, setFailure];
}

// A form's sends: none while the previous one is busy, each an attempt as above.
export function useSend(): [boolean, string | null, Attempt, (code: string | null) => void] {
  const [busy, run] = useBusy();
  const [failure, attempt, setFailure] = useFailure();
  const send: Attempt = async (work, claim) => {
    await run(() => attempt(work, claim));
  };
  return [busy, failure, send, setFailure];
}
