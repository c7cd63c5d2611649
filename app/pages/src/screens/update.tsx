import { useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { shownPhase } from "../connection.ts";
import { usePage } from "../context.ts";
import { Button, Icon, useBusy } from "../ui.tsx";

// Offers the ready update, except while a connection is changing.
export function UpdateBanner() {
  const { store, texts } = usePage();
  const { t } = texts;
  const ready = useCell(store.updateReady);
  const connection = useCell(store.connection);
  const pending = useCell(store.pending);
  const [failed, setFailed] = useState(false);
  const [busy, run] = useBusy();
  const phase = shownPhase(connection, pending);
  if (!ready || phase === "connecting" || phase === "reconnecting" || phase === "disconnecting")
    return null;
  const install = () =>
    run(async () => {
      setFailed(false);
      try {
        await store.bridge.installUpdate();
      } catch {
        setFailed(true);
      }
    });
  return (
    <div class={`update-banner ${failed ? "update-failed" : ""}`} role="status">
      <Icon name={failed ? "warning" : "down"} />
      <span>{t(failed ? "update.failed" : "update.ready")}</span>
      <Button kind="primary" busy={busy} onClick={install}>
        {t(failed ? "common.tryAgain" : "update.install")}
      </Button>
    </div>
  );
}
