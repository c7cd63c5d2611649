#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/store/secrets.h"
#include "desktop/service/internal/store/state.h"
#include "os/files.h"
#include "os/protector.h"

namespace brindlex::store {

// What a store works with. Whatever is pointed to must outlive it.
struct Options {
  // Asked with the file's name before every write; an error takes the write's place.
  std::function<Result<>(std::string_view name)> fail;

  // How often a failed write of the copy is tried again. Zero means 30 s, and less means never.
  Duration copy_retry{};

  os::Files* files = &os::Files::System();
  os::Protector* protector = nullptr;  // the system's by default
  Clock* clock = &Clock::System();
};

// The service's memory across restarts. A change is on the disk before its call returns, and one
// that cannot be written is not made. Safe on any thread.
class Store {
 public:
  // Secures the folder and loads it. Damaged files do not fail this; see Damaged.
  static Result<std::unique_ptr<Store>> OpenWith(const std::string& folder, Options options = {});

  // For when no service runs: saves settings that neither block nor connect at the next start.
  static Result<> KillSwitchOff(const std::string& folder, Options options = {});

  // Opens nothing; use OpenWith.
  Store(std::string folder, Options options);
  ~Store() { Close(); }

  // Also writes out what was noted before there was a logger.
  void SetLog(const Logger& log);

  // Stops the retries of the copy. Changes can still be made.
  void Close() { closed_.Set(); }

  const std::string& Dir() const { return dir_; }

  // Until the first saved change: whether there were settings files but no good one, or none.
  bool Damaged() const;
  bool Fresh() const;

  // Whether the settings came from anywhere but the settings file, and so may be out of date.
  bool Unconfirmed() const;
  Result<> Confirm();

  // Starts again from the defaults with this kill switch, in memory even if saving fails.
  Result<> Recover(const proto::KillSwitch& kill_switch);

  proto::Settings Settings() const;
  Result<proto::Settings> UpdateSettings(const proto::SettingsPatch& patch);

  store::Intent Intent() const;
  Result<> SetIntent(const store::Intent& intent);

  std::string LastServer() const;
  Result<> SetLastServer(const std::string& id);

  proto::Protocol LastProtocol(std::string_view network_id, WallTime now) const;
  Result<> SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                           WallTime now);

  store::Secrets Secrets() const;

  // `change` runs under the store's lock, so it must not call the store.
  Result<> UpdateSecrets(const std::function<void(store::Secrets&)>& change);

 private:
  // These need `mutex_`.
  void LoadState();
  std::optional<State> ReadState(std::string_view name, std::string& text);
  Result<> LoadSecrets();
  Result<> Commit(const std::function<void(State&)>& change);
  Result<> Write(std::string_view name, std::string_view content);
  void WriteCopy(std::string_view content);
  void Note(std::string_view message, const auto&... attributes);

  void RetryCopyUntilClosed();
  std::string PathOf(std::string_view name) const { return os::JoinPath(dir_, name); }

  const std::string dir_;
  Options options_;
  std::unique_ptr<os::Protector> system_protector_;

  mutable std::mutex mutex_;
  State state_;
  store::Secrets secrets_;
  bool damaged_ = false;
  bool fresh_ = false;
  bool stale_ = false;  // the last write of the copy failed
  std::optional<Logger> log_;
  std::vector<std::function<void(const Logger&)>> notes_;

  // The retry waits for the disk, which the clock's shared thread must not, so it has its own.
  Event closed_;
  Notifier retry_due_;
  Timer retry_;
  Thread retrier_;
};

}  // namespace brindlex::store
