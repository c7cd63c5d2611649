#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bridge/src/client.h"
#include "app/host/host.h"
#include "base/clock.h"
#include "os/files.h"

namespace brindlex::app {

// The two payment hosts whose pages the program opens for the pages.
struct PaymentHosts {
  std::string checkout;
  std::string portal;
};

// The page's form of a state, and the messages the program sends to the page.
json::Value PageState(const bridge::State& state);
json::Value StateMessage(const bridge::State& state);
json::Value FailedMessage(std::string_view code);

// What the program knows of the service, under one lock.
struct ShellState {
  std::optional<bridge::Hello> hello;  // while the link is up
  std::optional<std::string> failed;   // a tray failure that waits for a page
  uint64_t changes = 0;                // connection changes in flight
  std::shared_ptr<host::PageChannel> channel;
  bool incompatible = false;
  bool update_ready = false;
};

json::Value LinkMessage(const ShellState& state);

// Between the pages and the pipe client: forwards the page's requests, keeps the latest link,
// hello and state, and tells the page of every change, in order. Safe on any thread.
class Shell final : public bridge::BridgeListener {
 public:
  struct Options {
    std::optional<std::string> last_server_file;
    std::optional<std::string> last_server;  // as the file held it at start
    PaymentHosts payment;
  };

  // Everything must outlive the shell. `refresh_tray` is called, without the lock, whenever the
  // tray may have to change.
  Shell(Clock& clock, os::Files& files, host::Desktop& desktop, bridge::PipeClient& client,
        bridge::LogSink log, Options options, std::function<void()> refresh_tray);

  // The page's request; `clicked` is the click's time in milliseconds since 1970, as the page
  // gives it, and counts as now when it is no time at all.
  bridge::Answer ServiceRequest(std::string method, json::Value params, const json::Value& clicked);

  // Any request, for the pages and the tray; `clicked_ms` as above.
  bridge::Answer ShellRequest(std::string method, json::Value params, int64_t clicked_ms);

  void OnBridgeEvent(bridge::BridgeEvent event) override;

  // The page's new channel, which then hears the link, a waiting failure, the window's visibility
  // and a ready update.
  void Subscribe(std::shared_ptr<host::PageChannel> channel);
  // The page has gone with its window.
  void DropChannel();
  void SetWindowReady(bool visible);
  void SetUpdateReady(bool ready);
  // Tells the page of a tray action's failure, or keeps it for the page's next subscription.
  void ReportTrayFailure(const std::string& code);

  // Holds a connection change in flight for as long as it lives.
  class ChangeGuard {
   public:
    explicit ChangeGuard(Shell* shell) : shell_(shell) {}
    ChangeGuard(ChangeGuard&& other) noexcept : shell_(std::exchange(other.shell_, nullptr)) {}
    ChangeGuard& operator=(ChangeGuard&&) = delete;
    ~ChangeGuard();

   private:
    Shell* shell_;
  };
  ChangeGuard BeginConnectionChange();

  // A copy of the record, for the tray and the updater.
  ShellState Snapshot() const;
  std::optional<std::string> last_server() const;
  std::optional<std::string> diagnostics_path() const;
  bool window_visible() const { return window_visible_; }
  bridge::PipeClient& client() { return client_; }

 private:
  void SendLocked(const json::Value& message);
  void RememberServer(const json::Value& params);

  Clock& clock_;
  os::Files& files_;
  host::Desktop& desktop_;
  bridge::PipeClient& client_;
  const bridge::LogSink log_;
  const std::optional<std::string> last_server_file_;
  const PaymentHosts payment_;
  const std::function<void()> refresh_tray_;

  mutable std::mutex mutex_;
  ShellState state_;  // guarded by mutex_
  // Each has a lock of its own, never taken while mutex_ is held.
  mutable std::mutex last_server_mutex_;
  std::optional<std::string> last_server_;
  mutable std::mutex diagnostics_mutex_;
  std::optional<std::string> diagnostics_path_;
  std::atomic<bool> window_visible_ = false;
};

// Whether a payment answer's address is one of ours: https, exactly `host`, no credentials, and no
// port but https' own.
bool IsPaymentPage(std::string_view address, std::string_view host);

// Whether `method` is one the pages may ask the service for.
bool IsAllowedMethod(std::string_view method);

}  // namespace brindlex::app
