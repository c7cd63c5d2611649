/*
 * Tests the tray from the pure status table up to clicks that reach a service. The first test
 * feeds states to ComputeTrayStatus alone. The other two join a real TrayMenu and Shell to the
 * fake tray and desktop, where the test's thread acts as the UI thread and refreshes wait for
 * RunPosted. The last one adds FakeService, so that a click travels through the shell and a real
 * connection task and its answer comes back.
 */
#include "app/src/tray.h"

#include <gtest/gtest.h>

#include "app/src/testing/fake_host.h"
#include "app/src/testing/fake_service.h"
#include "app/src/testing/held_state.h"
#include "base/json.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

using A = TrayAction;
using I = host::TrayImage;

TEST(TrayTest, EveryRowOfTheTableHolds) {
  const json::Value in = json::Object{{"email", "a@example.com"}};
  // A null account is what signed out means to ComputeTrayStatus.
  const json::Value out = nullptr;
  const json::Value always = json::Object{{"killSwitch", "always"}};
  // Differs from `always` only in case, and must not count as it: the blocked row that uses it
  // still offers disconnect.
  const json::Value shouted = json::Object{{"killSwitch", "Always"}};
  // Ends in a comma because StateText puts it straight in front of the "stats" member.
  const std::string with_city =
      R"("server":{"id":"s","name":"Lisbon 2","city":"Lisbon","country":"PT","premium":false,)"
      R"("protocols":[]},)";
  const std::string without_city =
      R"("server":{"id":"s","name":"Lisbon 2","country":"PT","premium":false,"protocols":[]},)";
  // The expected values follow TrayStatus's member order: text, actions, busy, connected, image.
  const struct {
    ShellState state;
    TrayStatus status;
  } cases[] = {
      {ShellState{}, {"Brindlex is not ready", {}, false, false, I::kIdle}},
      {Held("disconnected", out, nullptr), {"Sign in to connect", {}, false, false, I::kIdle}},
      {Held("disconnected", in, nullptr), {"Not connected", {A::kConnect}, false, false, I::kIdle}},
      {Held("connecting", in, nullptr),
       {"Connecting\u2026", {A::kDisconnect}, false, false, I::kBusy}},
      {Held("connected", in, nullptr), {"Connected", {A::kDisconnect}, false, true, I::kConnected}},
      {Held("connected", in, nullptr, with_city),
       {"Connected to Lisbon", {A::kDisconnect}, false, true, I::kConnected}},
      {Held("connected", in, nullptr, without_city),
       {"Connected to Lisbon 2", {A::kDisconnect}, false, true, I::kConnected}},
      {Held("reconnecting", in, nullptr),
       {"Reconnecting\u2026", {A::kDisconnect}, false, false, I::kBusy}},
      {Held("disconnecting", in, nullptr), {"Disconnecting\u2026", {}, false, false, I::kBusy}},
      {Held("blocked", in, shouted),
       {"Internet blocked by the kill switch",
        {A::kConnect, A::kDisconnect, A::kUnblock},
        false,
        false,
        I::kBlocked}},
      {Held("blocked", out, nullptr),
       {"Internet blocked by the kill switch",
        {A::kDisconnect, A::kUnblock},
        false,
        false,
        I::kBlocked}},
      {Held("blocked", in, always),
       {"Internet blocked by the kill switch",
        {A::kConnect, A::kUnblock},
        false,
        false,
        I::kBlocked}},
      {Held("blocked", out, always),
       {"Internet blocked by the kill switch", {A::kUnblock}, false, false, I::kBlocked}},
      {Held("connected", in, nullptr, "", /*changes=*/1),
       {"Connected", {A::kDisconnect}, true, true, I::kConnected}},
  };
  for (const auto& c : cases) {
    const TrayStatus status = ComputeTrayStatus(c.state);
    // The expected text is printed on a failure to point to the row.
    EXPECT_EQ(status, c.status) << c.status.text;
  }
  // The page's "unsure" comes as the held state's phase while the bridge doubts it.
  ShellState unsure = Held("connected", in, nullptr);
  // Only the phase is replaced; the signed-in account and the missing server stay as Held made
  // them.
  unsure.hello->state.phase = bridge::Phase::kUnsure;
  EXPECT_EQ(
      ComputeTrayStatus(unsure),
      (TrayStatus{"Checking your connection\u2026", {A::kDisconnect}, false, false, I::kBusy}));
}

TEST(TrayTest, AppliesAStatusAndNothingWhenItIsUnchanged) {
  FakeTray tray;
  FakeDesktop desktop;
  os::FakeFiles files;
  bridge::PipeClient client(Clock::System(), [](Level, std::string_view, std::string_view) {});
  // The shell's callback needs the menu and the menu's constructor needs the shell, so the
  // callback goes through a pointer. It must be set before the shell first has something to
  // report.
  TrayMenu* menu_ptr = nullptr;
  Shell shell(
      Clock::System(), files, desktop, client, [](Level, std::string_view, std::string_view) {}, {},
      [&] { menu_ptr->ScheduleRefresh(); });
  TrayMenu menu(Clock::System(), tray, desktop, shell, [] {});
  menu_ptr = &menu;

  // Applied directly, since Refresh would take this status as already shown. It has no actions,
  // which gives the single disabled "connect" at position 1.
  menu.Apply(InitialTrayStatus());
  EXPECT_EQ(tray.calls, (std::vector<std::string>{
                            "status Brindlex is not ready", "remove connect", "remove disconnect",
                            "remove unblock", "insert 1 connect disabled", "quit Quit", "image 0",
                            "tooltip Brindlex\nBrindlex is not ready"}));
  tray.calls.clear();

  // The shell has heard no hello yet, so the computed status equals the one that `shown_` starts
  // with.
  menu.Refresh();
  EXPECT_TRUE(tray.calls.empty()) << "the same status costs nothing";

  // The null account removes connect, and the null settings do not count as "always", so
  // disconnect and unblock take positions 1 and 2.
  shell.OnBridgeEvent(bridge::LinkStatus(bridge::LinkUp{*Held("blocked", nullptr, nullptr).hello}));
  // The event only leads to a posted refresh; the tray changes when the task runs here.
  desktop.RunPosted();
  EXPECT_EQ(tray.calls,
            (std::vector<std::string>{
                "status Internet blocked by the kill switch", "remove connect", "remove disconnect",
                "remove unblock", "insert 1 disconnect", "insert 2 unblock", "quit Quit", "image 3",
                "tooltip Brindlex\nInternet blocked by the kill switch"}));
  tray.calls.clear();
  // The same state once more gives an equal status, so Refresh returns before Apply.
  shell.OnBridgeEvent(bridge::StateEvent{Held("blocked", nullptr, nullptr).hello->state});
  desktop.RunPosted();
  EXPECT_TRUE(tray.calls.empty());
}

TEST(TrayTest, ActionsReachTheServiceAndAFailureWaitsForThePage) {
  FakeTray tray;
  FakeDesktop desktop;
  os::FakeFiles files;
  const bridge::LogSink quiet = [](Level, std::string_view, std::string_view) {};
  bridge::PipeClient client(Clock::System(), quiet);
  TrayMenu* menu_ptr = nullptr;
  Shell shell(Clock::System(), files, desktop, client, quiet, {},
              [&] { menu_ptr->ScheduleRefresh(); });
  int windows_shown = 0;
  TrayMenu menu(Clock::System(), tray, desktop, shell, [&] { ++windows_shown; });
  menu_ptr = &menu;
  // Declared last and so destroyed first: its threads are joined while the client and the shell
  // they use still exist.
  FakeService service(
      client, shell,
      [](const std::string& method, const json::Value&) -> std::string {
        // Only disconnect fails, so of the three clicks below just one reports a failure and posts
        // the window.
        if (method == "connection.disconnect") return R"({"error":{"code":"no_network"}})";
        return R"({"result":{}})";
      },
      StateText("blocked"));
  // The clicks need a link. Up returns true only after the shell has been told of it.
  ASSERT_TRUE(service.Up());

  for (const std::string_view item : {"connect", "unblock", "disconnect"}) {
    menu.OnMenu(item);
    EXPECT_EQ(shell.Snapshot().changes, 1u) << "the items are disabled at once";
    // Each action ends before the next click, which fixes the order of the request lines compared
    // below.
    menu.WaitForActions();
  }
  // RunAction gives up its guard as it returns, so no change is left once the tasks have ended.
  EXPECT_EQ(shell.Snapshot().changes, 0u);
  // No server was used before, so connect asks for "auto". The hello is missing because Serve does
  // not record it.
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{
                R"({"id":1,"method":"connection.connect","params":{"serverId":"auto"}})",
                R"({"id":2,"method":"settings.set","params":{"killSwitch":"off"}})",
                R"({"id":3,"method":"connection.disconnect","params":{}})"}));
  // The window callback posted by the failed disconnect runs only now, on the test's thread.
  desktop.RunPosted();
  EXPECT_EQ(windows_shown, 1);

  const auto page = std::make_shared<RecordingChannel>();
  // The page subscribes after the failure, which shows that the shell kept it until a page was
  // there to be told.
  shell.Subscribe(page);
  const std::vector<std::string> messages = page->Take();
  // Stops the test before messages[1] could be read out of bounds. The failure comes second, after
  // the first message a new page gets.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], R"({"kind":"failed","code":"no_network"})");

  menu.OnMenu("quit");
  // An Exit that was never called would leave this empty, which does not equal 0.
  EXPECT_EQ(desktop.exit_code, 0);
}

}  // namespace
}  // namespace brindlex::app
