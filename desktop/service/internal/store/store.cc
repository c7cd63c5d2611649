#include "desktop/service/internal/store/store.h"

#include "build_settings.h"
#include "desktop/service/internal/store/folder.h"

namespace brindlex::store {
namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kCopyFile = "state.last.json";
constexpr std::string_view kSecretsFile = "secrets.bin";
constexpr std::string_view kKeyFile = "secrets.key";

constexpr Duration kDefaultCopyRetry = 30s;
constexpr size_t kMaxNotes = 16;

}  // namespace

Store::Store(std::string folder, Options options)
    : dir_(std::move(folder)),
      options_(std::move(options)),
      retry_(*options_.clock, [this] { retry_due_.Notify(); }) {
  if (options_.copy_retry == 0s) options_.copy_retry = kDefaultCopyRetry;
  if (!options_.protector) {
    system_protector_ =
        os::NewProtector(std::string(build_settings::kProtectionEntropy), PathOf(kKeyFile));
    options_.protector = system_protector_.get();
  }
}

Result<std::unique_ptr<Store>> Store::OpenWith(const std::string& folder, Options options) {
  RETURN_IF_ERROR(Prepare(*options.files, folder, options.clock->WallNow())
                      .Wrap("store: protecting " + folder));

  auto store = std::make_unique<Store>(folder, std::move(options));
  const std::lock_guard lock(store->mutex_);
  store->LoadState();
  RETURN_IF_ERROR(store->LoadSecrets());
  store->retrier_ = Thread("store.retry", [self = store.get()] { self->RetryCopyUntilClosed(); });
  return store;
}

Result<> Store::KillSwitchOff(const std::string& folder, Options options) {
  options.copy_retry = -1s;
  Store store(folder, std::move(options));
  const std::lock_guard lock(store.mutex_);
  store.LoadState();
  if (store.fresh_) return {};

  return store.Commit([](State& state) {
    state.settings.kill_switch = proto::kKillSwitchOff;
    state.settings.auto_connect = false;
    state.intent = {};
    state.unconfirmed = false;
  });
}

void Store::Note(std::string_view message, const auto&... attributes) {
  if (log_) {
    log_->Error(message, attributes...);
  } else if (notes_.size() < kMaxNotes) {
    notes_.push_back([=](const Logger& log) { log.Error(message, attributes...); });
  }
}

void Store::SetLog(const Logger& log) {
  const std::lock_guard lock(mutex_);
  log_ = log;
  for (const auto& note : std::exchange(notes_, {})) note(log);
}

bool Store::Damaged() const {
  const std::lock_guard lock(mutex_);
  return damaged_;
}

bool Store::Fresh() const {
  const std::lock_guard lock(mutex_);
  return fresh_;
}

bool Store::Unconfirmed() const {
  const std::lock_guard lock(mutex_);
  return state_.unconfirmed;
}

Result<> Store::Confirm() {
  const std::lock_guard lock(mutex_);
  if (fresh_) state_.unconfirmed = false;
  if (!state_.unconfirmed) return {};
  return Commit([](State& state) { state.unconfirmed = false; });
}

Result<> Store::Recover(const proto::KillSwitch& kill_switch) {
  const std::lock_guard lock(mutex_);
  state_ = {};
  state_.settings.kill_switch = kill_switch;
  return Commit([](State&) {});
}

proto::Settings Store::Settings() const {
  const std::lock_guard lock(mutex_);
  return state_.settings;
}

Result<proto::Settings> Store::UpdateSettings(const proto::SettingsPatch& patch) {
  const std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(proto::Settings merged, Merge(state_.settings, patch));
  RETURN_IF_ERROR(Commit([&](State& state) {
    state.settings = merged;
    if (patch.kill_switch) state.unconfirmed = false;
  }));
  return merged;
}

Intent Store::Intent() const {
  const std::lock_guard lock(mutex_);
  return state_.intent;
}

Result<> Store::SetIntent(const store::Intent& intent) {
  const std::lock_guard lock(mutex_);
  return Commit([&](State& state) { state.intent = intent; });
}

std::string Store::LastServer() const {
  const std::lock_guard lock(mutex_);
  return state_.last_server;
}

Result<> Store::SetLastServer(const std::string& id) {
  const std::lock_guard lock(mutex_);
  if (id == state_.last_server) return {};
  return Commit([&](State& state) { state.last_server = id; });
}

proto::Protocol Store::LastProtocol(std::string_view network_id, WallTime now) const {
  const std::lock_guard lock(mutex_);
  return state_.LastProtocol(network_id, now);
}

Result<> Store::SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                                WallTime now) {
  const std::lock_guard lock(mutex_);
  if (network_id.empty() || state_.LastProtocol(network_id, now) == protocol) return {};
  return Commit([&](State& state) { state.RememberProtocol(network_id, protocol, now); });
}

Secrets Store::Secrets() const {
  const std::lock_guard lock(mutex_);
  return secrets_;
}

Result<> Store::UpdateSecrets(const std::function<void(store::Secrets&)>& change) {
  const std::lock_guard lock(mutex_);
  store::Secrets next = secrets_;
  change(next);

  ASSIGN_OR_RETURN(const ByteVector sealed,
                   SealSecrets(*options_.protector, next).Wrap("store: protecting the secrets"));
  RETURN_IF_ERROR(Write(kSecretsFile, AsText(sealed)));
  secrets_ = std::move(next);
  return {};
}

void Store::LoadState() {
  fresh_ = true;
  std::string text;

  if (std::optional<State> state = ReadState(kStateFile, text)) {
    state_ = *std::move(state);
    if (options_.files->ReadFile(PathOf(kCopyFile)).value_or("") != text) WriteCopy(text);
  } else if ((state = ReadState(kCopyFile, text))) {
    state_ = *std::move(state);
    state_.unconfirmed = true;
    Note("store: the settings come from the copy of the settings file");
    if (const Result<> repaired = Write(kStateFile, EncodeState(state_)); !repaired) {
      Note("store: the settings file was not put right from its copy", "error", repaired);
    }
  } else {
    damaged_ = !fresh_;
    state_.unconfirmed = fresh_;
  }
}

// A file that exists makes the store not fresh, whatever it holds.
std::optional<State> Store::ReadState(std::string_view name, std::string& text) {
  Result<std::string> content = options_.files->ReadFile(PathOf(name));
  if (content.Is(os::kErrNotExist)) return std::nullopt;
  fresh_ = false;
  if (!content) {
    Note("store: a settings file could not be read", "file", name, "error", content.error());
    return std::nullopt;
  }

  text = *std::move(content);
  std::optional<State> state = DecodeState(text);
  if (!state) Note("store: a settings file is damaged", "file", name);
  return state;
}

Result<> Store::LoadSecrets() {
  const std::string path = PathOf(kSecretsFile);
  const Result<std::string> sealed = options_.files->ReadFile(path);
  if (sealed.Is(os::kErrNotExist)) return {};
  RETURN_IF_ERROR(sealed);

  if (Result<store::Secrets> secrets = UnsealSecrets(*options_.protector, AsBytes(*sealed))) {
    secrets_ = *std::move(secrets);
  } else {
    // It came from another machine or account, or is damaged. The user signs in again.
    options_.files->Rename(path, path + ".unreadable").IgnoreError();
  }
  return {};
}

Result<> Store::Commit(const std::function<void(State&)>& change) {
  State next = state_;
  change(next);
  const std::string content = EncodeState(next);
  RETURN_IF_ERROR(Write(kStateFile, content));

  state_ = std::move(next);
  damaged_ = false;
  fresh_ = false;
  WriteCopy(content);
  return {};
}

Result<> Store::Write(std::string_view name, std::string_view content) {
  if (options_.fail) RETURN_IF_ERROR(options_.fail(name));
  return ReplaceFileContent(*options_.files, PathOf(name), content);
}

void Store::WriteCopy(std::string_view content) {
  const Result<> written = Write(kCopyFile, content);
  if (written) {
    if (std::exchange(stale_, false)) Note("store: the copy of the settings is written again");
    return;
  }

  // An outdated copy is worse than none: it could bring back a weaker kill switch.
  Error failure = written.error();
  const Result<> removed = options_.files->Remove(PathOf(kCopyFile));
  if (!removed && !removed.Is(os::kErrNotExist)) failure = Error::Join({failure, removed.error()});
  if (!std::exchange(stale_, true)) {
    Note("store: the copy of the settings was not written; trying again", "error", failure);
  }

  if (options_.copy_retry < 0s || closed_.IsSet() || retry_.pending()) return;
  retry_.Start(options_.copy_retry);
}

void Store::RetryCopyUntilClosed() {
  while (!Select(closed_, retry_due_).Is(closed_)) {
    const std::lock_guard lock(mutex_);
    if (stale_ && !closed_.IsSet()) WriteCopy(EncodeState(state_));
  }
}

}  // namespace brindlex::store
