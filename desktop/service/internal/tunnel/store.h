/*
 * Separates the controller from the service's concrete state store, so that tests can put an
 * in-memory one in its place. The controller calls the abstract interface, and the adapter passes
 * each call and its result through unchanged, holding no state but a reference. Reads return plain
 * values, while writes return a result that the caller must handle.
 */
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/store/state.h"
#include "desktop/service/internal/store/store.h"

namespace brindlex::tunnel {

// What the controller keeps across restarts. Safe on any thread.
class Store {
 public:
  // Lets an implementation be destroyed through a pointer to the interface.
  virtual ~Store() = default;

  virtual store::Intent Intent() = 0;
  virtual proto::Protocol LastProtocol(std::string_view network_id, WallTime now) = 0;
  virtual std::string LastServer() = 0;
  // A failure is an ordinary answer: the controller's SaveIntent marks the intent as unsaved and
  // goes on.
  virtual Result<> SetIntent(const store::Intent& intent) = 0;
  virtual Result<> SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                                   WallTime now) = 0;
  virtual Result<> SetLastServer(const std::string& id) = 0;
  virtual proto::Settings Settings() = 0;
  // Takes the patch, not the merged settings, so the store merges it into what it holds itself.
  // ApplySettings has merged the same patch beforehand and uses only the success or failure of
  // this call.
  virtual Result<proto::Settings> UpdateSettings(const proto::SettingsPatch& patch) = 0;
};

// The service's state store as the controller's. `store` must outlive it.
class StateStore final : public Store {
 public:
  explicit StateStore(store::Store& store) : store_(store) {}

  store::Intent Intent() override { return store_.Intent(); }
  proto::Protocol LastProtocol(std::string_view network_id, WallTime now) override {
    return store_.LastProtocol(network_id, now);
  }
  std::string LastServer() override { return store_.LastServer(); }
  Result<> SetIntent(const store::Intent& intent) override { return store_.SetIntent(intent); }
  Result<> SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                           WallTime now) override {
    return store_.SetLastProtocol(network_id, protocol, now);
  }
  Result<> SetLastServer(const std::string& id) override { return store_.SetLastServer(id); }
  proto::Settings Settings() override { return store_.Settings(); }
  Result<proto::Settings> UpdateSettings(const proto::SettingsPatch& patch) override {
    return store_.UpdateSettings(patch);
  }

 private:
  store::Store& store_;
};

}  // namespace brindlex::tunnel
