// The service screen: shown while the program has no link to the service.
import { useEffect, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { Orb } from "../ui.tsx";
import { UpdateBanner } from "./update.tsx";

export const LONG_WAIT_MS = 12_000;

export function ServiceScreen() {
  const { store, texts } = usePage();
  const { t } = texts;
  const link = useCell(store.link);
  const seen = useCell(store.seen);
  const [long, setLong] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setLong(true), LONG_WAIT_MS);
    return () => clearTimeout(timer);
  }, []);

  const incompatible = link === "incompatible";
  const key = incompatible
    ? "service.incompatible"
    : long
      ? "service.down.long"
      : seen
        ? "service.lost"
        : "service.down";
  const warning = incompatible || long;
  return (
    <main class="screen screen-centred service">
      <div class="service-body">
        <Orb look={warning ? "blocked" : "busy"} />
        <h1>{t(key)}</h1>
        <p class="lead">{t(`${key}.text`)}</p>
        {seen && !incompatible && <p class="warning-line">{t("service.down.unknown")}</p>}
      </div>
      <UpdateBanner />
    </main>
  );
}
