// The root screen, chosen afresh whenever the model changes.
import { useCell } from "./cell.ts";
import { usePage } from "./context.ts";
import { MainScreen } from "./screens/main.tsx";
import { ServiceScreen } from "./screens/service.tsx";
import { SignedOut } from "./screens/signedout.tsx";
import { DeviceLimitScreen, VerifyScreen } from "./screens/verify.tsx";

export function Root() {
  const { store } = usePage();
  const link = useCell(store.link);
  const account = useCell(store.account);
  if (link === "unknown") return null;
  if (link !== "up") return <ServiceScreen />;
  if (!account) return <SignedOut />;
  if (!account.emailVerified) return <VerifyScreen account={account} />;
  if (!(account.devices ?? []).some((d) => d.current))
    return <DeviceLimitScreen account={account} />;
  return <MainScreen />;
}
