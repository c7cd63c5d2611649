/*
 * Runs the program's tray rules against the real Windows tray and reads the result back from the
 * system's menu. The fixture joins the host's app and tray to app::TrayMenu, with a fake desktop
 * and fake files around them. One test applies a status for each state and compares menu, image
 * and tooltip; the other picks items and checks the requests that reach a fake service.
 */
#include "app/host/windows/win32.h"

#include <gtest/gtest.h>

#include "app/host/windows/tray.h"
#include "app/src/testing/fake_host.h"
#include "app/src/testing/fake_service.h"
#include "app/src/testing/held_state.h"
#include "app/src/texts.h"
#include "app/src/tray.h"
#include "base/json.h"
#include "os/testing/fake_files.h"

namespace brindlex::host {
namespace {

using A = app::TrayAction;
using app::Held;
using app::StateText;

// The tray as the program builds it.
TrayOptions ProgramTray(std::function<void(const std::string&)> on_menu) {
  // The empty items become separators. The actions are not in the menu at first; they get command
  // numbers after the menu's own items and show up when TrayMenu inserts them.
  return {.menu = {{.id = "status", .text = "Brindlex", .enabled = false},
                   {},
                   {.id = "open", .text = app::Translate("tray.open")},
                   {},
                   {.id = "quit", .text = app::Translate("tray.quit")}},
          .actions = {{.id = std::string(app::ItemId(A::kConnect)),
                       .text = app::ActionText(A::kConnect)},
                      {.id = std::string(app::ItemId(A::kDisconnect)),
                       .text = app::ActionText(A::kDisconnect)},
                      {.id = std::string(app::ItemId(A::kUnblock)),
                       .text = app::ActionText(A::kUnblock)}},
          .on_menu = std::move(on_menu)};
}

// The menu as the system shows it, one line an item; "(off)" marks one that cannot be chosen.
std::vector<std::string> MenuLines(HMENU menu) {
  std::vector<std::string> shown;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    // Room for 127 characters and the closing zero; a longer text would be cut. The text is read
    // as stored, so an "&" would come back doubled.
    wchar_t text[128] = {};
    GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
    // MF_GRAYED is found both on items appended as grayed and on those InsertItem puts in with
    // MFS_DISABLED, which contains that bit.
    const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
    shown.push_back((state & MF_SEPARATOR) ? "-"
                                           : Narrow(text) + ((state & MF_GRAYED) ? " (off)" : ""));
  }
  return shown;
}

// Callbacks here hold this, so a fixture must stay where it was built. The order of the members
// matters too: they are destroyed from the last to the first, so the tray goes while the app it
// calls in its destructor is still there.
struct Fixture {
  Fixture() {
    Result<std::unique_ptr<App>> started =
        App::Start({.identifier = "example.test.table", .title = "Brindlex"});
    EXPECT_TRUE(started);
    app = std::move(*started);
    // The tray must exist before the menu that drives it, yet its callback needs that menu. The
    // callback looks menu up only when an item is chosen, and by then the constructor has filled
    // it.
    Result<std::unique_ptr<Tray>> made =
        app->CreateTray(ProgramTray([this](const std::string& id) { menu->OnMenu(id); }));
    EXPECT_TRUE(made);
    tray = std::move(*made);
    menu.emplace(Clock::System(), *tray, desktop, shell, [this] { ++windows_shown; });
    menu->Apply(app::InitialTrayStatus());
  }
  // Holds because the Windows app's CreateTray makes nothing but a NotifyTray.
  NotifyTray& notify() { return static_cast<NotifyTray&>(*tray); }

  std::unique_ptr<App> app;
  std::unique_ptr<Tray> tray;
  app::FakeDesktop desktop;
  os::FakeFiles files;
  const bridge::LogSink quiet = [](Level, std::string_view, std::string_view) {};
  bridge::PipeClient client{Clock::System(), quiet};
  // The shell is built while menu is still empty, hence the check before the refresh.
  app::Shell shell{Clock::System(), files, desktop, client, quiet, {}, [this] {
                     if (menu) menu->ScheduleRefresh();
                   }};
  // Declared after the tray, desktop and shell it is given, so it is destroyed before them.
  std::optional<app::TrayMenu> menu;
  int windows_shown = 0;
};

// Each row of the tray's table, as this host's menu, icon and tooltip show it.
TEST(TrayTableTest, TheMenuShowsEveryRowOfTheTable) {
  Fixture fixture;
  HMENU menu = fixture.notify().menu();
  // The state before any service has answered: Connect is listed but grayed, and Disconnect and
  // the kill switch action are not in the menu.
  EXPECT_EQ(MenuLines(menu),
            (std::vector<std::string>{"Brindlex is not ready (off)", "Connect (off)", "-",
                                      "Open Brindlex", "-", "Quit"}));
  EXPECT_EQ(fixture.notify().image(), TrayImage::kIdle);
  EXPECT_EQ(fixture.notify().tooltip(), L"Brindlex\nBrindlex is not ready");

  // An account object stands for signed in and null for signed out.
  const json::Value in = json::Object{{"email", "a@example.com"}};
  const json::Value out = nullptr;
  const json::Value always = json::Object{{"killSwitch", "always"}};
  // A piece of a larger object, not JSON by itself, which is why it ends in a comma.
  const std::string with_city =
      R"("server":{"id":"s","name":"Lisbon 2","city":"Lisbon","country":"PT","premium":false,)"
      R"("protocols":[]},)";
  const std::string blocked = "Internet blocked by the kill switch (off)";
  // The blocked rows show how account and setting combine: signed out drops Connect, a kill switch
  // set to "always" drops Disconnect, and both together leave only the action that turns it off.
  const struct {
    app::ShellState state;
    std::vector<std::string> lines;  // the status line and the actions, before "-", open, "-"
    std::string quit;
    TrayImage image;
  } kRows[] = {
      {Held("disconnected", out, nullptr),
       {"Sign in to connect (off)", "Connect (off)"},
       "Quit",
       TrayImage::kIdle},
      {Held("disconnected", in, nullptr),
       {"Not connected (off)", "Connect"},
       "Quit",
       TrayImage::kIdle},
      {Held("connecting", in, nullptr),
       {"Connecting\u2026 (off)", "Disconnect"},
       "Quit",
       TrayImage::kBusy},
      {Held("connected", in, nullptr),
       {"Connected (off)", "Disconnect"},
       "Quit, VPN stays on",
       TrayImage::kConnected},
      {Held("connected", in, nullptr, with_city),
       {"Connected to Lisbon (off)", "Disconnect"},
       "Quit, VPN stays on",
       TrayImage::kConnected},
      {Held("reconnecting", in, nullptr),
       {"Reconnecting\u2026 (off)", "Disconnect"},
       "Quit",
       TrayImage::kBusy},
      {Held("disconnecting", in, nullptr),
       {"Disconnecting\u2026 (off)", "Connect (off)"},
       "Quit",
       TrayImage::kBusy},
      {Held("blocked", in, nullptr),
       {blocked, "Connect", "Disconnect", "Turn off the kill switch"},
       "Quit",
       TrayImage::kBlocked},
      {Held("blocked", out, nullptr),
       {blocked, "Disconnect", "Turn off the kill switch"},
       "Quit",
       TrayImage::kBlocked},
      {Held("blocked", in, always),
       {blocked, "Connect", "Turn off the kill switch"},
       "Quit",
       TrayImage::kBlocked},
      {Held("blocked", out, always),
       {blocked, "Turn off the kill switch"},
       "Quit",
       TrayImage::kBlocked},
      {Held("connected", in, nullptr, "", /*changes=*/1),
       {"Connected (off)", "Disconnect (off)"},
       "Quit, VPN stays on",
       TrayImage::kConnected},
  };
  // All rows go through one fixture, so each also tests the change from the row before. An action
  // left over from an earlier row would show as an extra line.
  for (const auto& row : kRows) {
    const app::TrayStatus status = app::ComputeTrayStatus(row.state);
    fixture.menu->Apply(status);
    std::vector<std::string> expected = row.lines;
    // The signed-out row with "always" has two lines, so with these three and quit the whole menu
    // must have six.
    for (const char* line : {"-", "Open Brindlex", "-"}) expected.push_back(line);
    expected.push_back(row.quit);
    EXPECT_EQ(MenuLines(menu), expected) << status.text;
    EXPECT_EQ(fixture.notify().image(), row.image) << status.text;
    // This is the stored tooltip, before Data cuts it to the shell's length.
    EXPECT_EQ(fixture.notify().tooltip(), Wide("Brindlex\n" + status.text));
  }
}

// A choice in this host's menu goes through the program's tray rules to the service.
TEST(TrayTableTest, TheMenusActionsReachTheService) {
  Fixture fixture;
  app::FakeService service(
      fixture.client, fixture.shell,
      [](const std::string&, const json::Value&) -> std::string { return R"({"result":{}})"; },
      StateText("blocked"));
  ASSERT_TRUE(service.Up());
  // Runs the work posted to the fake desktop, so that the menu shows the blocked state before it
  // is read.
  fixture.desktop.RunPosted();
  NotifyTray& tray = fixture.notify();
  const std::vector<std::string> lines = MenuLines(tray.menu());
  // Stops the test here if the menu is too short, since the range below would run past its end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{"Connect", "Disconnect", "Turn off the kill switch"}));

  for (const char* item : {"connect", "unblock", "disconnect"}) {
    // Choose takes the same path as a click but opens no menu, which would wait for a user. It
    // ignores grayed items, so a request also proves that the item was enabled.
    tray.Choose(tray.CommandOf(item));
    fixture.menu->WaitForActions();
    fixture.desktop.RunPosted();
  }
  // The ids follow the order of the choices, not of the menu. Unblocking is a change of settings,
  // not a connection call.
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{
                R"({"id":1,"method":"connection.connect","params":{"serverId":"auto"}})",
                R"({"id":2,"method":"settings.set","params":{"killSwitch":"off"}})",
                R"({"id":3,"method":"connection.disconnect","params":{}})"}));
  // Opening ends in the callback that counts windows, and quitting in the fake desktop's exit
  // code.
  tray.Choose(tray.CommandOf("open"));
  EXPECT_EQ(fixture.windows_shown, 1);
  tray.Choose(tray.CommandOf("quit"));
  EXPECT_EQ(fixture.desktop.exit_code, 0);
}

}  // namespace
}  // namespace brindlex::host
