/*
 * Tests the updater with real minisign files from testdata/ and with fakes for the network, the
 * desktop and the file system. The first tests call the signature and version functions directly.
 * The UpdatesTest fixture then serves feed_ and package_ at two addresses, and its tests change
 * those fields or the handler to stage a case and look at the requests, log lines, page messages
 * and tray calls that follow. FakeInstaller stands in where only the attempt matters, while the
 * last two tests run the real FileInstaller.
 */
#include "app/src/updates.h"

#include <gtest/gtest.h>

#include "app/src/testing/fake_host.h"
#include "base/codec.h"
#include "base/http/testing/fake_transport.h"
#include "base/json.h"
#include "base/select.h"
#include "base/testing/results.h"
#include "base/thread.h"
#include "os/files.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

// The files in testdata/ were made with Debian's minisign 0.11, whose secret keys were then
// destroyed: update.pub signed package.bin as package.hashed.minisig (the default, prehashed form),
// package.legacy.minisig (-l) and package.old.minisig (naming version 0.1.9); other.pub signed
// package.other.minisig.
std::string Testdata(std::string_view name) {
  // The path is relative, so the tests need a working directory that holds testdata/.
  return Must(os::Files::System().ReadFile("testdata/" + std::string(name)));
}

TEST(MinisignTest, AcceptsBothFormsOfASignatureOfTheKey) {
  const MinisignKey key = Must(ParseMinisignKey(Testdata("update.pub")));
  const std::string package = Testdata("package.bin");
  for (const std::string_view form : {"hashed", "legacy"}) {
    const std::string signature = Testdata(fmt::format("package.{}.minisig", form));
    // Each form is given as the file itself and in Base64, which makes four verifications in all.
    for (const std::string& given : {signature, Base64Encode(AsBytes(signature))}) {
      const Result<std::string> comment = VerifyMinisign(key, AsBytes(package), given);
      ASSERT_OK(comment);
      EXPECT_OK(CheckSignedVersion(*comment, "0.2.0"));
      EXPECT_FALSE(CheckSignedVersion(*comment, "0.2.1"));
      // The start of the signed version is not enough: the field must match as a whole.
      EXPECT_FALSE(CheckSignedVersion(*comment, "0.2"));
    }
  }
}

TEST(MinisignTest, RefusesAChangedByteAnotherKeyAndAChangedComment) {
  const MinisignKey key = Must(ParseMinisignKey(Testdata("update.pub")));
  std::string package = Testdata("package.bin");
  const std::string hashed = Testdata("package.hashed.minisig");
  std::string changed_comment = hashed;
  // Both texts are 13 characters long, so the layout stays the same. The package's own signature
  // still holds, and only the global signature can notice the change.
  changed_comment.replace(changed_comment.find("version:0.2.0"), 13, "version:0.3.0");

  std::string changed_package = package;
  // Flips one bit and keeps the length, so nothing but the signature can tell.
  changed_package[3] ^= 1;
  // The last case has four lines with the right prefixes, so it passes the layout test and fails
  // only when its Base64 lines are decoded.
  const struct {
    std::string_view name;
    std::string package;
    std::string signature;
    const MinisignKey key;
  } cases[] = {
      {"changed byte", changed_package, hashed, key},
      {"changed byte, legacy", changed_package, Testdata("package.legacy.minisig"), key},
      {"another key's signature", package, Testdata("package.other.minisig"), key},
      {"another key", package, hashed, Must(ParseMinisignKey(Testdata("other.pub")))},
      {"changed comment", package, changed_comment, key},
      {"rubbish", package, "untrusted comment: x\nnot base64\ntrusted comment: y\nz", key},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifyMinisign(c.key, AsBytes(c.package), c.signature)) << c.name;
  }
  // This signature is good for the same package bytes, so the verification succeeds and only the
  // version check can refuse it.
  const std::string old = *VerifyMinisign(key, AsBytes(package), Testdata("package.old.minisig"));
  EXPECT_FALSE(CheckSignedVersion(old, "0.2.0")) << "an old package offered as new";
}

TEST(MinisignTest, ReadsTheKeyInEachOfItsForms) {
  const std::string file = Testdata("update.pub");
  // The second line of the .pub file is the bare key, which must be readable without its comment.
  const std::string line(Split(file, "\n")[1]);
  for (const std::string& form : {file, line, Base64Encode(AsBytes(file)),
                                  Base64Encode(AsBytes(file), Base64::kRawStandard)}) {
    EXPECT_OK(ParseMinisignKey(form)) << form;
  }
  EXPECT_FALSE(ParseMinisignKey(""));
  // The right letters with the wrong length: the text decodes to 12 bytes where a key has 42.
  EXPECT_FALSE(ParseMinisignKey(Base64Encode(AsBytes("Ed0123456789"))));
}

TEST(VersionTest, OrdersVersionsAsSemanticVersions) {
  const struct {
    std::string_view candidate;
    std::string_view running;
    bool newer;
  } cases[] = {{"0.1.9", "0.1.8", true},        {"0.1.8", "0.1.8", false},
               {"0.1.7", "0.1.8", false},       {"0.10.0", "0.9.9", true},
               {"0.2.0-beta.1", "0.1.8", true}, {"0.2.0-beta.1", "0.2.0", false},
               {"0.2.0", "0.2.0-beta.2", true}, {"0.2.0-beta.10", "0.2.0-beta.2", true},
               {"v0.2.0", "0.1.8", true}};
  // 0.10.0 against 0.9.9 and beta.10 against beta.2 would come out the other way round if the
  // parts were compared as text.
  for (const auto& c : cases) {
    EXPECT_EQ(Must(IsNewerVersion(c.candidate, c.running)), c.newer)
        << c.candidate << " " << c.running;
  }
  // The version names the installer's file: nothing that could lead out of its folder.
  for (const std::string_view refused :
       {"latest", "1.0", "0.2.0-", "0.2.0-beta..1", "0.2.0-a\\b", "0.2.0-a/b", "0.2.0+..\\..\\x",
        "0.2.0+a/b", "0.2.0+", "0.2.0-a b"}) {
    // Takes the Result itself and not the bool in it, so it asks for a refusal; a plain "not
    // newer" would fail the test.
    EXPECT_FALSE(IsNewerVersion(refused, "0.1.8")) << refused;
  }
  // A hyphen within an identifier is allowed: the text splits into the core 0.2.0, the pre-release
  // rc-1 and the build part build.7, which does not count in the order.
  EXPECT_TRUE(Must(IsNewerVersion("0.2.0-rc-1+build.7", "0.1.8")));
}

// Records the version and the bytes it is given, then fails after `before_exit` has run, so a test
// sees the tray icon both hidden and shown again.
class FakeInstaller final : public Installer {
 public:
  Result<> Install(const Release& release, Bytes package,
                   const std::function<void()>& before_exit) override {
    installed.push_back(release.version + " " + std::string(AsText(package)));
    before_exit();
    return Error("the installer could not start");
  }
  std::vector<std::string> installed;
};

class UpdatesTest : public testing::Test {
 protected:
  UpdatesTest() {
    // Reads feed_ and package_ at the time of each request, so a test can change them between two
    // checks on the same Updates.
    transport_.SetHandler([this](const Context&, const http::Request& request) {
      // The handler may run on another thread than the test that reads the list.
      const std::lock_guard lock(mutex_);
      fetched_.push_back(request.url);
      if (request.url == kFeed) return Result<http::Response>({.status = 200, .body = feed_});
      if (request.url == kPackage) return Result<http::Response>({.status = 200, .body = package_});
      // Any other address becomes an error in FetchLimited, so a wrong request cannot pass
      // unnoticed.
      return Result<http::Response>({.status = 404});
    });
  }

  std::optional<UpdaterConfig> Config(std::string endpoint = std::string(kFeed)) {
    // The platform keeps its default, which is the one that Feed writes. With 0.1.8 running, the
    // fixture's 0.2.0 counts as newer.
    return UpdaterConfig{.endpoint = std::move(endpoint),
                         .public_key = Testdata("update.pub"),
                         .running_version = "0.1.8"};
  }

  // `signature` may be the text of a .minisig file or its Base64 form, as the updater reads both.
  static std::string Feed(std::string_view version, std::string_view signature) {
    return json::Write(json::Object{
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-20T10:00:00Z"},
        {"platforms", json::Object{{"windows-x86_64",
                                    json::Object{{"url", kPackage}, {"signature", signature}}}}}});
  }

  std::vector<std::string> TakeFetched() {
    const std::lock_guard lock(mutex_);
    // Empties the list as well, so each call returns only the requests made since the last one.
    return std::exchange(fetched_, {});
  }

  static constexpr std::string_view kFeed =
      "https://updates.example/brindlex/windows/beta/latest.json";
  static constexpr std::string_view kPackage = "https://updates.example/Brindlex_0.2.0.exe";

  std::mutex mutex_;
  std::vector<std::string> fetched_;
  std::string feed_ = Feed("0.2.0", Base64Encode(AsBytes(Testdata("package.hashed.minisig"))));
  std::string package_ = Testdata("package.bin");
  http::FakeTransport transport_;
  FakeDesktop desktop_;
  os::FakeFiles files_;
  std::vector<std::string> log_;
  bridge::LogSink sink_ = [this](Level, std::string_view target, std::string_view message) {
    log_.push_back(fmt::format("{} {}", target, message));
  };
  bridge::PipeClient client_{Clock::System(), sink_};
  // Fields are built from top to bottom and destroyed in reverse, so the shell must stay below the
  // fields that it is given.
  Shell shell_{Clock::System(), files_, desktop_, client_, sink_, {}, [] {}};
  std::shared_ptr<RecordingChannel> page_ = std::make_shared<RecordingChannel>();
  FakeInstaller installer_;
  std::vector<bool> tray_visible_;
};

TEST_F(UpdatesTest, KeepsOneVerifiedPackageAndWithdrawsIt) {
  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(),
                  [this](bool visible) { tray_visible_.push_back(visible); });
  shell_.Subscribe(page_);
  // Empties the channel, so that the next Take shows only what the check sent.
  page_->Take();

  EXPECT_EQ(Must(updates.CheckByHand({})), "ready");
  EXPECT_EQ(TakeFetched(), (std::vector<std::string>{std::string(kFeed), std::string(kPackage)}));
  EXPECT_EQ(page_->Take(), std::vector<std::string>{R"({"kind":"update","ready":true})"});

  // The feed is read again, but its version equals the pending one, so the check stops before the
  // package.
  EXPECT_EQ(Must(updates.CheckByHand({})), "ready");
  EXPECT_EQ(TakeFetched(), std::vector<std::string>{std::string(kFeed)}) << "no second download";

  // 0.1.8 is the running version, so the feed no longer offers anything newer and the kept package
  // is dropped.
  feed_ = Feed("0.1.8", "");
  EXPECT_EQ(Must(updates.CheckByHand({})), "current");
  EXPECT_EQ(page_->Take(), std::vector<std::string>{R"({"kind":"update","ready":false})"});
  EXPECT_EQ(log_.back(), "Brindlex::updates update: 0.2.0 was withdrawn");
}

TEST_F(UpdatesTest, RefusesWhatIsNotSignedForThisVersionAndRunsNothing) {
  const std::string hashed = Testdata("package.hashed.minisig");
  std::string changed = package_;
  changed.back() ^= 1;
  // Each case breaks one thing. The oversized feed is the good one padded with spaces to 65,537
  // bytes, one more than the limit, so only its size is wrong. "[]" is valid JSON but no object.
  // In the case with 0.2.1 the signature is good, but its comment names 0.2.0.
  const struct {
    std::string_view name;
    std::string feed;
    std::string package;
    std::string endpoint;
  } cases[] = {
      {"changed byte", feed_, changed, std::string(kFeed)},
      {"another key", Feed("0.2.0", Testdata("package.other.minisig")), package_,
       std::string(kFeed)},
      {"another version in the comment", Feed("0.2.0", Testdata("package.old.minisig")), package_,
       std::string(kFeed)},
      {"signed for another version", Feed("0.2.1", hashed), package_, std::string(kFeed)},
      {"plain http", feed_, package_, "http://updates.example/latest.json"},
      {"oversized feed", feed_ + std::string(64 * 1024 + 1 - feed_.size(), ' '), package_,
       std::string(kFeed)},
      {"not a feed", "[]", package_, std::string(kFeed)},
      {"no address", feed_, package_, ""},
  };
  for (const auto& c : cases) {
    feed_ = c.feed;
    package_ = c.package;
    // A new object for each case, so that no pending package carries over from one to the next.
    Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(c.endpoint),
                    [](bool) {});
    log_.clear();
    const Result<std::string> checked = updates.CheckByHand({});
    EXPECT_FALSE(checked) << c.name;
    EXPECT_FALSE(updates.pending_version()) << c.name;
    // With nothing pending this returns before it logs, so the last log line below is still that
    // of the check.
    EXPECT_EQ(updates.InstallPending(), bridge::NewWireError("not_allowed", "no update"));
    ASSERT_FALSE(log_.empty());
    EXPECT_TRUE(log_.back().starts_with("Brindlex::updates update: checked by hand: ")) << c.name;
  }
  EXPECT_TRUE(installer_.installed.empty());
}

TEST_F(UpdatesTest, DownloadsWaitHalfAMinuteAtMostForTheNextBytes) {
  const http::ClientOptions options = DownloadClientOptions(Clock::System());
  EXPECT_EQ(options.read_timeout, 30s);
  EXPECT_EQ(options.timeout, 0s) << "a package may take the half hour of its own limit";

  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(), [](bool) {});
  ASSERT_OK(updates.CheckByHand({}));
  // Drops the two addresses of the first check, so that the list below shows only the second one.
  TakeFetched();

  // A newer release whose package stops coming: what is pending stays, and nothing runs.
  feed_ = Feed("0.2.1", Testdata("package.hashed.minisig"));
  // Replaces the fixture's handler: the feed still arrives, while any other address ends in a read
  // timeout.
  transport_.SetHandler([this](const Context&, const http::Request& request) {
    const std::lock_guard lock(mutex_);
    fetched_.push_back(request.url);
    if (request.url == kFeed) return Result<http::Response>({.status = 200, .body = feed_});
    return Result<http::Response>(http::kErrReadTimeout.Reword("the server sent nothing for 30s"));
  });
  log_.clear();
  const Result<std::string> checked = updates.CheckByHand({});
  // Reword changes the text of the error but not its identity, so Is still matches while the log
  // shows the new words.
  EXPECT_TRUE(checked.Is(http::kErrReadTimeout)) << ErrorText(checked);
  EXPECT_EQ(TakeFetched(), (std::vector<std::string>{std::string(kFeed), std::string(kPackage)}));
  EXPECT_EQ(log_,
            std::vector<std::string>{
                "Brindlex::updates update: checked by hand: the server sent nothing for 30s"});
  EXPECT_EQ(updates.pending_version(), "0.2.0");
  EXPECT_TRUE(installer_.installed.empty());
}

TEST_F(UpdatesTest, TheProgramsEndStopsADownloadUnderWay) {
  Event asked;
  transport_.SetHandler([this, &asked](const Context& ctx, const http::Request& request) {
    if (request.url == kFeed) return Result<http::Response>({.status = 200, .body = feed_});
    // A package of half an hour, which the program's end cuts short.
    asked.Set();
    // Blocks until the context ends. FetchLimited derives this context from the caller's, so
    // cancelling `alive` reaches the request.
    ctx.Wait();
    return Result<http::Response>(ctx.Err());
  });
  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(), [](bool) {});
  const CancelContext alive;
  Result<std::string> checked;
  Thread check([&] { checked = updates.CheckByHand(alive); });
  // Waits until the package is being fetched, so that the cancel lands in the middle of the
  // download and not before the check begins.
  asked.Wait();
  alive.Cancel();
  // `checked` is written by the other thread and may be read only after the join.
  check.Join();
  EXPECT_TRUE(checked.Is(kErrCanceled)) << ErrorText(checked);
  EXPECT_FALSE(updates.pending_version());
}

TEST_F(UpdatesTest, ReadsAFeedOfExactlyTheLimit) {
  // Spaces after the document leave it valid JSON and bring it to 65,536 bytes, the largest size
  // that passes. The oversized case above is one byte longer.
  feed_ += std::string(64 * 1024 - feed_.size(), ' ');
  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(), [](bool) {});
  EXPECT_EQ(Must(updates.CheckByHand({})), "ready");
}

TEST_F(UpdatesTest, ABuildWithoutAnUpdateKeyIsOff) {
  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, std::nullopt,
                  [](bool) {});
  EXPECT_EQ(Must(updates.CheckByHand({})), "off");
  // The check returns before it makes any request.
  EXPECT_TRUE(TakeFetched().empty());
}

// Goes through the phases with one Updates, so the same package must outlast each failed attempt.
TEST_F(UpdatesTest, InstallsOnlyWhileNoConnectionChangesAndKeepsAFailedPackage) {
  Updates updates(Clock::System(), shell_, transport_, installer_, sink_, Config(),
                  [this](bool visible) { tray_visible_.push_back(visible); });
  ASSERT_OK(updates.CheckByHand({}));

  const struct {
    std::string_view phase;  // of the held state; empty without a link
    bool changing;
  } cases[] = {{"connecting", true}, {"reconnecting", true},  {"disconnecting", true},
               {"connected", false}, {"disconnected", false}, {"blocked", false},
               {"", false}};
  for (const auto& c : cases) {
    if (c.phase.empty()) {
      shell_.OnBridgeEvent(bridge::LinkStatus(bridge::LinkDown{}));
    } else {
      // The doubled braces are how fmt writes single ones; only the phase is filled in.
      const std::string state = fmt::format(
          R"({{"phase":"{}","stats":{{"rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0}}}})", c.phase);
      shell_.OnBridgeEvent(
          bridge::LinkStatus(bridge::LinkUp{{.state = *bridge::ReadState(*json::Parse(state))}}));
    }
    const std::optional<bridge::WireError> refused = updates.InstallPending();
    // Both outcomes are errors here, as the fake installer fails too, so the message tells whether
    // the install was stopped early or reached the installer.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              c.changing ? "the connection is changing" : "the installer could not start")
        << c.phase;
  }
  {
    // The loop ended without a link and so without a phase, which means that the guard alone
    // causes this refusal.
    const Shell::ChangeGuard change = shell_.BeginConnectionChange();
    EXPECT_EQ(updates.InstallPending()->message, "the connection is changing");
  }
  // Of the seven phases the four calm ones reach the installer; the three changing ones and the
  // guard stop before it.
  EXPECT_EQ(installer_.installed.size(), 4u);
  EXPECT_EQ(installer_.installed.front(), "0.2.0 " + package_);
  // Each of the four attempts hides the tray icon and shows it again, which makes eight calls.
  EXPECT_EQ(tray_visible_.size(), 8u);
  EXPECT_EQ(tray_visible_.back(), true) << "a failed install shows the tray again";
  EXPECT_EQ(updates.pending_version(), "0.2.0");
}

TEST_F(UpdatesTest, WritesTheInstallerAnewAndHandsOverToIt) {
  const std::string folder = os::JoinPath("root", "updates");
  FileInstaller installer(files_, desktop_, folder);
  Updates updates(Clock::System(), shell_, transport_, installer, sink_, Config(),
                  [this](bool visible) { tray_visible_.push_back(visible); });
  ASSERT_OK(updates.CheckByHand({}));

  // An empty optional means success. The fake desktop only records the exit, so the test goes on
  // after it.
  EXPECT_FALSE(updates.InstallPending());
  ASSERT_EQ(desktop_.started.size(), 1u);
  const std::string started = desktop_.started.front();
  // The fake joins the path and the arguments with spaces, and this path holds none, so the first
  // space ends it.
  const std::string path = started.substr(0, started.find(' '));
  EXPECT_EQ(started.substr(path.size()), " /passive --updated");
  EXPECT_EQ(os::ParentPath(path), folder);
  // Compares the bytes that had been synced, not merely written, with the package.
  EXPECT_EQ(files_.Find(path)->synced, package_);
  EXPECT_EQ(desktop_.exit_code, 0);
  // Only the hiding call: after a successful start nothing shows the tray icon again.
  EXPECT_EQ(tray_visible_, std::vector<bool>{false});

  // A program that cannot start brings the tray back and keeps the package.
  desktop_.start_result = Error("not a program");
  // The package is still pending after the first install, so a second attempt on the same object
  // gets as far as the start.
  EXPECT_EQ(updates.InstallPending(), bridge::NewWireError("internal", "not a program"));
  EXPECT_EQ(tray_visible_, (std::vector<bool>{false, false, true}));
  // The file name holds eight random bytes in hex, so the two paths differ although the version is
  // the same.
  EXPECT_NE(desktop_.started.at(1), started) << "every attempt writes a new file";
}

TEST_F(UpdatesTest, InstallsNothingWithoutAFolderOfTheUsersOwn) {
  FileInstaller installer(files_, desktop_, "");
  Updates updates(Clock::System(), shell_, transport_, installer, sink_, Config(),
                  [this](bool visible) { tray_visible_.push_back(visible); });
  ASSERT_OK(updates.CheckByHand({}));

  EXPECT_EQ(updates.InstallPending(),
            bridge::NewWireError("internal", "the installer has no folder of the user's own"));
  EXPECT_TRUE(desktop_.started.empty());
  // The install fails before `before_exit` runs, so the tray icon was not hidden and the only call
  // is the one that shows it.
  EXPECT_EQ(tray_visible_, std::vector<bool>{true});
}

}  // namespace
}  // namespace brindlex::app
