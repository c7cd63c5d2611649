/*
 * The tests drive a Store through a Machine, whose files, protector, clock and write counter
 * outlive the stores opened on it, so a second store opened on the same machine stands for a
 * restart. Failures come in at two levels: Options::fail refuses a write by the file's name, and
 * SetFault refuses single operations of the fake disk. What a store reports is then compared with
 * what its successor reads back. One test uses a real folder with the system's own files and
 * protector.
 */
#include "desktop/service/internal/store/store.h"

#include "base/testing/log_capture.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "os/testing/fake_files.h"
#include "os/testing/fake_protector.h"
#include "os/testing/scratch.h"

namespace brindlex::store {
namespace {

const std::string kFolder = os::JoinPath("root", "data");
const std::string kState = os::JoinPath(kFolder, "state.json");
const std::string kCopy = os::JoinPath(kFolder, "state.last.json");
const std::string kSecrets = os::JoinPath(kFolder, "secrets.bin");
// Noon in UTC: 20833 days of 86400 s, and 43200 s more.
const WallTime kNoon = FromUnixSeconds(1'800'014'400);

// A machine with a disk in memory.
struct Machine {
  Machine() { files.Put(kFolder, {.info = {.folder = true}}); }

  Options options() {
    // The hook counts before it decides, so refused writes are in `writes` too. It is given the
    // bare name, such as "state.json", not the path.
    const auto fail = [this](std::string_view name) -> Result<> {
      ++writes;
      if (name == unwritable) return Error("disk full");
      return {};
    };
    // The options point into this Machine and the hook holds `this`, so a test must declare the
    // Machine before the stores that use it.
    return {.fail = fail, .files = &files, .protector = &protector, .clock = &clock};
  }

  std::unique_ptr<Store> Open() { return Must(Store::OpenWith(kFolder, options())); }
  // A file that cannot be read gives "missing", which is how a test sees that the copy is gone.
  std::string Read(const std::string& path) { return files.ReadFile(path).value_or("missing"); }

  SimulatedClock clock{SimulatedClock::kLockstep};
  os::FakeFiles files;
  os::FakeProtector protector;
  std::string unwritable;
  int writes = 0;
};

// The tag tells one set of secrets from another. The odd nanosecond on the time would be lost in a
// format that keeps whole seconds, and the comparison after a restart would then fail.
Secrets SecretsOf(const std::string& tag) {
  const auto make = [&](const char* name) { return secret::String(name + tag); };
  return {"user" + tag,    make("access"),  make("refresh"),      kNoon + 1ns,  make("session"),
          make("trusted"), "account" + tag, {{"a", make("key")}}, make("vless")};
}

TEST(StoreTest, KeepsEverythingInARealFolderWithTheSecretsUnreadable) {
  const os::Scratch scratch;
  const std::string folder = scratch.Path("Brindlex");
  const Intent intent{true, "fra-1", proto::kProtocolVless, true, proto::Error{"no_network", "<"}};
  {
    // This store is gone at the end of the block, so what the second one knows can only have come
    // from the folder.
    const auto store = Must(Store::OpenWith(folder));
    ASSERT_OK(store->UpdateSettings({.kill_switch = proto::kKillSwitchAlways}));
    ASSERT_OK(store->SetIntent(intent));
    ASSERT_OK(store->UpdateSecrets([](Secrets& secrets) { secrets = SecretsOf("1"); }));
  }

  const auto store = Must(Store::OpenWith(folder));
  EXPECT_EQ(store->Settings().kill_switch, proto::kKillSwitchAlways);
  EXPECT_EQ(store->Intent(), intent);
  EXPECT_TRUE(store->Secrets() == SecretsOf("1"));
  EXPECT_FALSE(store->Unconfirmed());
  const std::string sealed =
      Must(os::Files::System().ReadFile(os::JoinPath(folder, "secrets.bin")));
  // SecretsOf("1") holds "refresh1", so this word in the raw bytes would mean that the secrets
  // were written in plain text.
  EXPECT_FALSE(Contains(sealed, "refresh"));
}

TEST(StoreTest, IsWhollyOldOrWhollyNewWhicheverFileOperationFails) {
  // kFailsOnce refuses one operation; the other two refuse that one and all that follow. kPowerCut
  // also cuts the fake disk's power before the restart.
  enum Trouble { kFailsOnce, kFailsFromThenOn, kPowerCut };
  const proto::Settings before{proto::kProtocolAuto, proto::kKillSwitchOn};
  const proto::Settings after{proto::kProtocolVless, proto::kKillSwitchAlways, true};

  for (const Trouble trouble : {kFailsOnce, kFailsFromThenOn, kPowerCut}) {
    bool reached = true;
    // Each round moves the first failure one operation further, until a round ends before the
    // failure's turn comes.
    for (int at = 0; reached; ++at) {
      SCOPED_TRACE(fmt::format("trouble {} at operation {}", int{trouble}, at));
      Machine machine;
      auto store = machine.Open();
      ASSERT_OK(store->UpdateSettings({.kill_switch = before.kill_switch}));
      ASSERT_OK(store->UpdateSecrets([](Secrets& secrets) { secrets = SecretsOf("old"); }));

      int operations = 0;
      // Set after the old values are saved, so operation 0 is the first one of the new changes.
      // With `at` 2, operations 0 and 1 pass and 2 fails; 3 passes again for kFailsOnce alone.
      machine.files.SetFault([&](auto, const auto&) -> Result<> {
        const int index = operations++;
        if (index == at || (index > at && trouble != kFailsOnce)) return Error("I/O error");
        return {};
      });
      const bool settings_saved =
          store->UpdateSettings({after.protocol, after.kill_switch, true}).has_value();
      const bool secrets_saved =
          store->UpdateSecrets([](Secrets& secrets) { secrets = SecretsOf("new"); }).has_value();
      reached = operations > at;
      // A round without a failure must have saved both changes. Requiring `at` to be 15 or more
      // proves that at least 15 places of failure, 0 to 14, were tried before it.
      ASSERT_TRUE(reached || (settings_saved && secrets_saved && at >= 15));

      // The two changes are judged apart, since one may be saved and the other not. The lambda
      // refers to the variable `store`, so the same check serves the live store and the reopened
      // one.
      const auto expect_as_reported = [&] {
        EXPECT_EQ(store->Settings(), settings_saved ? after : before);
        EXPECT_TRUE(store->Secrets() == SecretsOf(secrets_saved ? "new" : "old"));
        EXPECT_FALSE(store->Damaged() || store->Unconfirmed());
      };
      expect_as_reported();

      store.reset();
      machine.files.SetFault(nullptr);
      if (trouble == kPowerCut) machine.files.CutPower();
      if (trouble == kFailsOnce) {
        // The settings, their copy and the secrets make three, and the copy may be missing. Under
        // a lasting fault the clean-up fails as well, so this is asked of the single failure
        // alone.
        EXPECT_LE(Must(machine.files.List(kFolder)).size(), 3u) << "a temporary file was left";
      }
      store = machine.Open();
      expect_as_reported();
      // Whatever the failure left behind, opening must bring the copy back in line with the
      // settings file.
      EXPECT_EQ(machine.Read(kCopy), machine.Read(kState));
    }
  }
}

TEST(StoreTest, FallsBackToTheCopyAndThenToTheDefaults) {
  const std::string on = R"({"settings":{"killSwitch":"on","protocol":"WireGuard"}})";
  const std::string always = R"({"settings":{"killSwitch":"always"}})";
  // `writes` counts what opening itself writes: one when a good file was found and the other is
  // missing, bad or different, and none when both agree or neither is good.
  const struct {
    std::string state, copy, kill_switch;
    bool fresh, damaged, unconfirmed;
    int writes;
  } cases[] = {
      {"", "", "off", true, false, true, 0},
      {on, on, "on", false, false, false, 0},
      {on, always, "on", false, false, false, 1},
      {"", always, "always", false, false, true, 1},
      {R"({"settings":{"killSwitch":"ON"}})", always, "always", false, false, true, 1},
      {"{}", "", "off", false, true, false, 0},
      {"", "{", "off", false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " and " + c.copy);
    Machine machine;
    if (!c.state.empty()) machine.files.PutFile(kState, c.state);
    if (!c.copy.empty()) machine.files.PutFile(kCopy, c.copy);

    const auto store = machine.Open();
    EXPECT_EQ(store->Settings(),
              (proto::Settings{proto::kProtocolAuto, proto::KillSwitch(c.kill_switch)}));
    EXPECT_EQ(std::tuple(store->Fresh(), store->Damaged(), store->Unconfirmed(), machine.writes),
              std::tuple(c.fresh, c.damaged, c.unconfirmed, c.writes));
    // A second store must come to the same answer, so what the first wrote while opening must not
    // pass fallen-back settings off as confirmed.
    EXPECT_EQ(machine.Open()->Unconfirmed(), c.unconfirmed);
  }
}

TEST(StoreTest, StaysUnconfirmedAcrossRestartsUntilTheKillSwitchIsSettled) {
  Machine machine;
  ASSERT_OK(machine.Open()->Confirm());
  EXPECT_EQ(machine.writes, 0);

  // Confirming wrote nothing, so this new store is unconfirmed again, and its first save carries
  // that mark into the file.
  ASSERT_OK(machine.Open()->SetIntent({}));
  EXPECT_EQ(machine.Read(kState), R"({
  "settings": {
    "protocol": "auto",
    "killSwitch": "off",
    "allowLan": false,
    "autoConnect": false
  },
  "intent": {
    "connected": false
  },
  "unconfirmed": true
})");

  const auto store = machine.Open();
  // The kill switch in this patch is valid, but the patch is refused whole. Had that half been
  // applied, the store would no longer be unconfirmed below.
  EXPECT_EQ(ErrorText(store->UpdateSettings({proto::Protocol(), proto::kKillSwitchOn})),
            R"(protocol "")");
  EXPECT_EQ(ErrorText(store->UpdateSettings({.kill_switch = proto::KillSwitch("On")})),
            R"(killSwitch "On")");
  ASSERT_OK(store->UpdateSettings({.allow_lan = true}));
  EXPECT_TRUE(store->Unconfirmed());
  // The kill switch is "off" already; naming it in a patch is what settles it, which the change of
  // allow_lan above did not do.
  ASSERT_OK(store->UpdateSettings({.kill_switch = proto::kKillSwitchOff}));
  EXPECT_FALSE(machine.Open()->Unconfirmed());
}

TEST(StoreTest, RemovesACopyItCannotUpdateAndRetriesUntilItCan) {
  Machine machine;
  const LogCapture log;
  const auto store = machine.Open();
  ASSERT_OK(store->SetLastServer("one"));

  machine.unwritable = "state.last.json";
  ASSERT_OK(store->SetLastServer("two"));
  // The default retry is 30 s, so the tries at 30, 60 and 90 s fail here, and the one at 120 s
  // falls in the 20 s advanced below.
  machine.clock.Advance(100s);
  // A copy still saying "one" would bring back old settings if it were ever needed, so it is
  // removed.
  EXPECT_EQ(machine.Read(kCopy), "missing");

  store->SetLog(log.logger());
  machine.unwritable = "";
  machine.clock.Advance(20s);
  EXPECT_EQ(machine.Read(kCopy), machine.Read(kState));
  // The failure came before there was a logger, so this line was kept and written out by SetLog.
  // The failed retries add no further ones.
  EXPECT_EQ(log.Count("the copy of the settings was not written; trying again"), 1u);
  EXPECT_EQ(log.Count("the copy of the settings is written again"), 1u);
}

TEST(StoreTest, RecoversInMemoryEvenWhenNothingCanBeSaved) {
  Machine machine;
  machine.files.PutFile(kState, "rubbish");
  machine.unwritable = "state.json";
  const auto store = machine.Open();

  // The failed save is reported although the new kill switch holds in memory, and the store stays
  // damaged because nothing reached the disk.
  EXPECT_FALSE(store->Recover(proto::kKillSwitchAlways));
  EXPECT_EQ(store->Settings().kill_switch, proto::kKillSwitchAlways);
  EXPECT_TRUE(store->Damaged());
}

TEST(StoreTest, RemembersTheLatestNetworksForADayWithoutNamingThem) {
  Machine machine;
  // These are 33 networks, each noted 1 ns after the one before and through a store of its own.
  // With room for 32, the oldest, cafe-0, has to go.
  for (int i = 0; i <= 32; ++i) {
    ASSERT_OK(machine.Open()->SetLastProtocol(fmt::format("cafe-{}", i), proto::kProtocolVless,
                                              kNoon + 1ns * i));
  }
  EXPECT_FALSE(Contains(machine.Read(kState), "cafe-"));

  const auto store = machine.Open();
  EXPECT_TRUE(store->LastProtocol("cafe-0", kNoon).empty());
  // cafe-1 was noted at noon and 1 ns, so it is still known exactly 24 h later and forgotten 1 ns
  // after that.
  EXPECT_EQ(store->LastProtocol("cafe-1", kNoon + 24h + 1ns), proto::kProtocolVless);
  EXPECT_TRUE(store->LastProtocol("cafe-1", kNoon + 24h + 2ns).empty());

  machine.writes = 0;
  // The same protocol an hour later, and a last server equal to the one already stored, cost no
  // write.
  ASSERT_OK(store->SetLastProtocol("cafe-1", proto::kProtocolVless, kNoon + 1h));
  ASSERT_OK(store->SetLastServer(""));
  EXPECT_EQ(machine.writes, 0);
}

TEST(StoreTest, KillSwitchOffLeavesNothingThatBlocksOrConnects) {
  Machine machine;
  ASSERT_OK(Store::KillSwitchOff(kFolder, machine.options()));
  // With nothing saved, the defaults neither block nor connect, so there is nothing to write.
  EXPECT_EQ(machine.writes, 0);

  ASSERT_OK(machine.Open()->UpdateSettings(
      {proto::kProtocolVless, proto::kKillSwitchAlways, true, true}));
  ASSERT_OK(machine.Open()->SetIntent({.connected = true, .held = true}));
  ASSERT_OK(Store::KillSwitchOff(kFolder, machine.options()));

  const auto store = machine.Open();
  // The protocol and allow_lan survive; the kill switch and autoConnect are turned off, and the
  // intent is emptied.
  EXPECT_EQ(store->Settings(),
            (proto::Settings{proto::kProtocolVless, proto::kKillSwitchOff, true, false}));
  EXPECT_EQ(store->Intent(), Intent{});
}

TEST(StoreTest, SetsAsideSecretsItCannotDecryptButNotOnesItCannotRead) {
  Machine machine;
  machine.files.PutFile(kSecrets, "from another machine");
  machine.files.SetFault([](std::string_view operation, const std::string& path) {
    return operation == "read" && path == kSecrets ? Result<>(os::kErrPermission) : Result<>();
  });
  // A read that is refused may work later, so opening fails and leaves the file where it is.
  EXPECT_TRUE(Store::OpenWith(kFolder, machine.options()).Is(os::kErrPermission));

  machine.files.SetFault(nullptr);
  EXPECT_TRUE(machine.Open()->Secrets() == Secrets{});
  // Bytes that can be read but not decrypted are kept under another name, and the store starts
  // with empty secrets.
  EXPECT_EQ(machine.Read(kSecrets + ".unreadable"), "from another machine");
}

}  // namespace
}  // namespace brindlex::store
