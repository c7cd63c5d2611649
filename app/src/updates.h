#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/shell.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/transport.h"

namespace brindlex::app {

// A minisign public key: its id and its Ed25519 key.
struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// The key as minisign prints it (the Base64 line, or the whole .pub file), or that file in Base64.
Result<MinisignKey> ParseMinisignKey(std::string_view text);

// Checks a minisign signature (the .minisig file, or that file in Base64) of `content`, in its
// hashed form or its legacy one, and returns its trusted comment, which the signature covers too.
Result<std::string> VerifyMinisign(const MinisignKey& key, Bytes content,
                                   std::string_view signature);

// Whether the trusted comment names `version` as its "version:" field, so that an old signed
// package cannot be offered as a new one.
Result<> CheckSignedVersion(std::string_view trusted_comment, std::string_view version);

// Whether `candidate` is a later version than `running`, in semantic-version order.
Result<bool> IsNewerVersion(std::string_view candidate, std::string_view running);

// The feed's offer for this machine.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// Reads the feed document and returns its entry for `platform` when it is newer than `running`.
Result<std::optional<Release>> ReadFeed(std::string_view body, std::string_view platform,
                                        std::string_view running);

// For the client that FetchLimited is given: each download brings its own limit for the whole
// exchange, and a server may pause for 30 s at most before the next bytes of its answer.
http::ClientOptions DownloadClientOptions(Clock& clock);

// One https download of at most `size_limit` bytes within `time_limit`, following redirects that
// stay on https. It ends early with `ctx`.
Result<std::string> FetchLimited(const Context& ctx, http::Transport& transport, Clock& clock,
                                 const std::string& url, size_t size_limit, Duration time_limit);

// Writes a verified package where no other user can change it, starts it, and ends the program.
class Installer {
 public:
  virtual ~Installer() = default;
  // `before_exit` runs once the installer is written, just before it starts. Success means that
  // the installer runs and the program is on its way out.
  virtual Result<> Install(const Release& release, Bytes package,
                           const std::function<void()>& before_exit) = 0;
};

// Writes the installer to a new file in `folder`, a folder of the user's own that no other user
// can write to, and starts it in passive mode, telling it to start the new version with --updated.
// Without a folder nothing is installed.
class FileInstaller final : public Installer {
 public:
  FileInstaller(os::Files& files, host::Desktop& desktop, std::string folder)
      : files_(files), desktop_(desktop), folder_(std::move(folder)) {}

  Result<> Install(const Release& release, Bytes package,
                   const std::function<void()>& before_exit) override;

 private:
  os::Files& files_;
  host::Desktop& desktop_;
  const std::string folder_;
};

struct UpdaterConfig {
  std::string endpoint;  // the feed's address
  std::string public_key;
  std::string platform = "windows-x86_64";
  std::string running_version;
};

// Checks the feed, keeps one verified package, and installs it when the user asks. Safe on any
// thread; checks run one at a time.
class Updates {
 public:
  // Without `config` the build does not update itself. All must outlive this.
  // `set_tray_visible` hides the tray icon before an installer takes over, and shows it again when
  // the install failed.
  Updates(Clock& clock, Shell& shell, http::Transport& transport, Installer& installer,
          bridge::LogSink log, std::optional<UpdaterConfig> config,
          std::function<void(bool)> set_tray_visible);

  bool enabled() const { return config_.has_value(); }

  // One whole check: "ready" when a package waits, else "current"; "off" in a build without
  // updates. Its downloads end early with `ctx`, so that the program's end need not wait for them.
  Result<std::string> CheckByHand(const Context& ctx);

  // Checks 10 s after the start, then 6 h after a check that worked and 15 min after one that did
  // not, until `ctx` ends.
  void Loop(const Context& ctx);

  // Refused while a connection is changing or nothing waits; returns only when it failed.
  std::optional<bridge::WireError> InstallPending();

  std::optional<std::string> pending_version() const;

 private:
  Result<> CheckLocked(const Context& ctx);
  void Info(std::string_view message) const { log_(Level::kInfo, "Brindlex::updates", message); }

  struct Pending {
    Release release;
    std::string package;
  };

  Clock& clock_;
  Shell& shell_;
  http::Transport& transport_;
  Installer& installer_;
  const bridge::LogSink log_;
  const std::optional<UpdaterConfig> config_;
  const std::function<void(bool)> set_tray_visible_;
  std::mutex check_lock_;  // held for a whole check
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;  // guarded by pending_mutex_
};

}  // namespace brindlex::app
