// The plans panel: what Premium unlocks, the plans with their prices and savings, and the wait
// for a payment made in the browser.
import { useEffect, useState } from "preact/hooks";
import { useCell } from "../cell.ts";
import { usePage } from "../context.ts";
import { formatDate, formatPrice, planFigures, type Plan } from "../format.ts";
import { Button, ErrorBox, Icon, Spinner, useSend } from "../ui.tsx";
import type { Open } from "./home.tsx";
import { PanelHeader } from "./servers.tsx";

export function PlansPanel({ open, close }: { open: Open; close: () => void }) {
  const { store, texts } = usePage();
  const { t } = texts;
  const account = useCell(store.account);
  const checkout = useCell(store.checkout);
  const servers = useCell(store.servers);
  const [plans, setPlans] = useState<Plan[] | null>(null);
  const [listFailed, setListFailed] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const [showPlans, setShowPlans] = useState(false);
  const [busy, failure, send] = useSend();
  const locale = texts.language.locale;

  const load = () => {
    setListFailed(false);
    store.call<{ plans?: Plan[] }>("billing.plans", {}).then(
      (answer) => {
        const list = Array.isArray(answer?.plans) ? answer.plans : [];
        setPlans(list);
        // The first plan shown, which skips plans whose numbers cannot be used.
        const { figures } = planFigures(list);
        setChosen((c) => c ?? list.find((p) => figures.has(p.id))?.id ?? null);
      },
      () => setListFailed(true),
    );
  };
  useEffect(load, []);

  const buy = (planId: string | null) =>
    planId &&
    send(
      async () => {
        await store.checkoutPlan(planId);
        setShowPlans(false);
      },
      // A failed checkout shows the plans again, with its error.
      () => {
        setShowPlans(true);
        return false;
      },
    );

  let body;
  if (account?.premium?.active) {
    body = (
      <div class="plans-done">
        <Icon name="star" class="big-icon" />
        <h3>{t("plans.done")}</h3>
        <p class="muted">
          {t("plans.done.text", {
            date: account.premium.expiresAt
              ? formatDate(account.premium.expiresAt, locale)
              : t("account.forever"),
          })}
        </p>
        <Button kind="primary" onClick={() => open("servers")}>
          {t("plans.done.action")}
        </Button>
      </div>
    );
  } else if (checkout && !showPlans) {
    body = (
      <div class="plans-waiting" role="status">
        <Spinner />
        <h3>{t("plans.waiting")}</h3>
        <p class="muted">{t("plans.waiting.text")}</p>
        <div class="actions">
          <Button kind="primary" busy={busy} onClick={() => buy(checkout.planId)}>
            {t("plans.waiting.again")}
          </Button>
          <Button kind="quiet" onClick={() => setShowPlans(true)}>
            {t("plans.waiting.cancel")}
          </Button>
        </div>
      </div>
    );
  } else {
    const premiumCount = servers?.filter((s) => s.premium).length ?? 0;
    const { figures, best } = planFigures(plans ?? []);
    const anySaving = [...figures.values()].some((f) => f.saving !== null);
    body = (
      <>
        <div class="plans-hero">
          <Icon name="star" class="big-icon" />
          <h3>{t("plans.unlock")}</h3>
          <p class="muted">{texts.count("plans.unlock.count", premiumCount)}</p>
        </div>
        <ErrorBox code={failure}>
          {failure === "already_subscribed" && (
            <Button kind="link" onClick={() => open("account")}>
              {t("account.title")}
            </Button>
          )}
        </ErrorBox>
        {!plans &&
          (listFailed ? (
            <div class="empty">
              <p>{t("plans.failed")}</p>
              <Button onClick={load}>{t("common.tryAgain")}</Button>
            </div>
          ) : (
            <div class="empty">
              <Spinner label={t("common.loading")} />
            </div>
          ))}
        {plans && (
          <fieldset class="plans">
            <legend class="list-heading">{t("plans.choose")}</legend>
            {plans
              .filter((p) => figures.has(p.id))
              .map((plan) => {
                const f = figures.get(plan.id)!;
                const years = plan.interval === "year";
                return (
                  <label key={plan.id} class={`plan ${chosen === plan.id ? "plan-on" : ""}`}>
                    <input
                      type="radio"
                      name="plan"
                      checked={chosen === plan.id}
                      onChange={() => setChosen(plan.id)}
                    />
                    <span class="plan-text">
                      <strong>
                        {texts.count(years ? "plans.year" : "plans.month", plan.intervalCount)}
                      </strong>
                      {f.perMonth !== null && (
                        <span class="muted small">
                          {t("plans.perMonth", {
                            price: `\u2068${formatPrice(f.perMonth, plan.currency, locale)}\u2069`,
                          })}
                        </span>
                      )}
                    </span>
                    <span class="plan-price">
                      <strong>{`\u2068${formatPrice(plan.amount, plan.currency, locale)}\u2069`}</strong>
                      {f.saving !== null && (
                        <span class="tag tag-good">{t("plans.save", { percent: f.saving })}</span>
                      )}
                    </span>
                    {best === plan.id && <span class="plan-best">{t("plans.best")}</span>}
                  </label>
                );
              })}
            {anySaving && <p class="muted small">{t("plans.compare")}</p>}
          </fieldset>
        )}
        {plans && plans.length > 0 && (
          <Button kind="primary" class="wide" busy={busy} onClick={() => buy(chosen)}>
            {t("plans.buy")}
          </Button>
        )}
        <p class="muted small">{t("plans.note")}</p>
      </>
    );
  }
  return (
    <section class="panel-body plans-panel" aria-labelledby="plans-title">
      <PanelHeader id="plans-title" title={t("plans.title")} close={close} />
      <div class="panel-scroll">{body}</div>
    </section>
  );
}
