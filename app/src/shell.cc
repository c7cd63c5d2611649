/*
 * Carries requests from the pages and the tray to the pipe client, and bridge events back to the
 * page. A request is checked against the method list and given a time limit, and a payment answer
 * ends in the browser. Events are folded into one record under mutex_ and sent to the page with
 * the lock still held, so messages keep the order of the changes. The tray callback runs after the
 * lock is released, so that it can take a snapshot, which needs the same lock.
 */
#include "app/src/shell.h"

#include <fmt/format.h>
#include <array>
#include <cmath>

#include "base/http/url.h"
#include "base/json.h"
#include "base/text.h"

namespace brindlex::app {
namespace {

// The size is part of the check: a number larger than the list would fill up with empty names, and
// the empty method would then be allowed. The comparison is exact, so State.get is not state.get.
constexpr std::array<std::string_view, 21> kAllowedMethods = {"state.get",
                                                              "connection.connect",
                                                              "connection.disconnect",
                                                              "servers.list",
                                                              "settings.get",
                                                              "settings.set",
                                                              "account.get",
                                                              "account.register",
                                                              "account.login",
                                                              "account.linkDevice",
                                                              "account.logout",
                                                              "account.changePassword",
                                                              "account.verifyEmail",
                                                              "account.delete",
                                                              "account.forgotPassword",
                                                              "account.resetPassword",
                                                              "account.removeDevice",
                                                              "billing.plans",
                                                              "billing.checkout",
                                                              "billing.portal",
                                                              "diagnostics.export"};

// Milliseconds from 1601 to 1970, and the reach of 100-ns units in 64 bits.
constexpr double kWindowsEpochMillis = 11644473600000.0;
constexpr double kMaxWindowsUnits = 18446744073709551616.0;

constexpr std::string_view kTarget = "Brindlex::shell";

bridge::Answer Refuse(std::string code, std::string message) {
  return tl::unexpected(bridge::NewWireError(std::move(code), std::move(message)));
}

json::Value Optional(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value PageServer(const bridge::Server& server) {
  json::Array protocols;
  for (const std::string& protocol : server.protocols) protocols.emplace_back(protocol);
  return json::Object{
      {"city", Optional(server.city)},
      {"country", server.country},
      {"id", server.id},
      {"latencyMs", server.latency_ms.is_null() ? json::Value(nullptr) : server.latency_ms},
      {"name", server.name},
      {"premium", server.premium},
      {"protocols", std::move(protocols)},
  };
}

std::string_view GroupOf(std::string_view method) { return method.substr(0, method.find('.')); }

// Replaces the file in one step, so that a crash leaves the old content or the new.
Result<> WriteWhole(os::Files& files, const std::string& path, std::string_view content) {
  RETURN_IF_ERROR(files.MakeFolders(os::ParentPath(path)));
  const std::string temporary = path + ".new";
  // A leftover from an interrupted write would stand in the way of kCreateNew. A failure in the
  // steps below returns before the rename, so the old file stays as it was.
  files.Remove(temporary).IgnoreError();
  ASSIGN_OR_RETURN(std::unique_ptr<os::File> file, files.Open(temporary, os::OpenMode::kCreateNew));
  RETURN_IF_ERROR(file->Write(AsBytes(content)));
  RETURN_IF_ERROR(file->Close());
  return files.Rename(temporary, path);
}

}  // namespace

bool IsPaymentPage(std::string_view address, std::string_view host) {
  const Result<http::Url> url = http::ParseUrl(address);
  if (!url) return false;
  // Only the address is lowered, so host has to be given in lower case. Whole hosts are compared,
  // so pay.example.evil.example does not match pay.example.
  return url->scheme == "https" && ToLower(url->host) == host && !url->has_credentials &&
         (!url->port || *url->port == 443);
}

bool IsAllowedMethod(std::string_view method) {
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) != kAllowedMethods.end();
}

json::Value PageState(const bridge::State& state) {
  const bridge::Stats& stats = state.stats;
  return json::Object{
      {"connectedAt", Optional(state.connected_at)},
      {"error", state.error ? bridge::SerializeWireError(*state.error) : json::Value(nullptr)},
      {"phase", bridge::WireText(state.phase)},
      {"protocol", Optional(state.protocol)},
      {"publicIp", Optional(state.public_ip)},
      {"server", state.server ? PageServer(*state.server) : json::Value(nullptr)},
      {"stats", json::Object{{"rxBytes", stats.rx_bytes},
                             {"rxRate", stats.rx_rate},
                             {"txBytes", stats.tx_bytes},
                             {"txRate", stats.tx_rate}}},
  };
}

json::Value StateMessage(const bridge::State& state) {
  return json::Object{{"kind", "event"}, {"event", "state"}, {"data", PageState(state)}};
}

json::Value FailedMessage(std::string_view code) {
  return json::Object{{"kind", "failed"}, {"code", code}};
}

json::Value LinkMessage(const ShellState& state) {
  json::Value link;
  // A hello means "up" whatever the flag says. Without one the flag chooses between "incompatible"
  // and "down", so a fresh record reads as down.
  if (state.hello) {
    const bridge::Hello& hello = *state.hello;
    json::Object members{{"account", hello.account},
                         {"settings", hello.settings},
                         {"state", PageState(hello.state)}};
    if (hello.tunnels) members.push_back({"tunnels", *hello.tunnels});
    members.push_back({"version", hello.version});
    link = json::Object{{"hello", std::move(members)}, {"status", "up"}};
  } else {
    link = json::Object{{"status", state.incompatible ? "incompatible" : "down"}};
  }
  return json::Object{{"kind", "link"}, {"link", std::move(link)}};
}

Shell::Shell(Clock& clock, os::Files& files, host::Desktop& desktop, bridge::PipeClient& client,
             bridge::LogSink log, Options options, std::function<void()> refresh_tray)
    : clock_(clock),
      files_(files),
      desktop_(desktop),
      client_(client),
      log_(std::move(log)),
      last_server_file_(std::move(options.last_server_file)),
      payment_(std::move(options.payment)),
      refresh_tray_(std::move(refresh_tray)),
      last_server_(std::move(options.last_server)) {}

bridge::Answer Shell::ServiceRequest(std::string method, json::Value params,
                                     const json::Value& clicked) {
  int64_t clicked_ms = UnixMillis(clock_.WallNow());
  // A time that no 64-bit count of 100 ns since 1601 can hold is no click at all.
  if (const std::optional<double> millis = clicked.number(); millis && std::isfinite(*millis)) {
    // One millisecond is 1e4 units. A click at 0 gives about 1.16e17 and counts; -1.2e13 falls
    // before 1601, gives a negative number, and the click stays at now. The bound also keeps the
    // cast to int64_t in range.
    const double units = (*millis + kWindowsEpochMillis) * 1e4;
    if (units >= 0 && units < kMaxWindowsUnits) clicked_ms = static_cast<int64_t>(*millis);
  }

  // The guard lives until this function returns, so the change counts as in flight for the whole
  // wait and ends on each return path, a refusal included.
  std::optional<ChangeGuard> change;
  if (method.size() > 10 && method.starts_with("connection."))
    change.emplace(BeginConnectionChange());

  const std::string name = method;
  bridge::Answer answer = ShellRequest(std::move(method), std::move(params), clicked_ms);
  if (answer && (name == "billing.checkout" || name == "billing.portal")) {
    const std::string& host = name == "billing.checkout" ? payment_.checkout : payment_.portal;
    const std::string* url = (*answer)["url"].string();
    // The service's answer is held to the host that belongs to the method, so a portal answer that
    // names the checkout host is refused. An address that is missing or no string is refused too.
    if (!url || !IsPaymentPage(*url, host))
      return Refuse("billing_unavailable", "not a page of ours");
    if (Result<> opened = desktop_.OpenUrl(*url); !opened) {
      return Refuse("internal", opened.error().text());
    }
    return json::Value(json::Object{});
  }
  return answer;
}

bridge::Answer Shell::ShellRequest(std::string method, json::Value params, int64_t clicked_ms) {
  // The id is taken ahead of the checks, so a refused request uses one up and can be found in the
  // log by it.
  const uint64_t id = client_.NextId();
  const int64_t elapsed = std::max<int64_t>(0, UnixMillis(clock_.WallNow()) - clicked_ms);
  log_(Level::kInfo, kTarget,
       fmt::format("#{} {} asked for, {} ms after the click", id, method, elapsed));
  // Runs before the request is sent, so the choice is kept even when the connection fails.
  if (method == "connection.connect") RememberServer(params);

  if (!IsAllowedMethod(method)) return Refuse("not_allowed", "not a method of the protocol");
  if (!params.is_null() && !params.object()) {
    return Refuse("not_allowed", "params must be an object");
  }
  // A view into method, so it must not be read once method has been moved into the request below.
  const std::string_view group = GroupOf(method);
  const Duration limit =
      group == "connection" || group == "settings" || group == "state" ? 10s : 60s;
  const bool export_asked = method == "diagnostics.export";
  bridge::Answer answer = client_.Request(
      id, std::move(method), params.is_null() ? nullptr : params, clock_.Now() + limit);
  // A success without a path clears the one from an earlier export; a failed export leaves it. The
  // lock is taken only after the request, whose limit here is 60 s.
  if (answer && export_asked) {
    const std::string* path = (*answer)["path"].string();
    const std::lock_guard lock(diagnostics_mutex_);
    diagnostics_path_ = path ? std::optional<std::string>(*path) : std::nullopt;
  }
  return answer;
}

void Shell::RememberServer(const json::Value& params) {
  const std::string* server = params["serverId"].string();
  if (!server) return;
  {
    // Choosing the server that is already shown changes nothing. The block lets go of mutex_
    // before the next lock is taken, which keeps the rule that the two are never held together.
    const std::lock_guard lock(mutex_);
    const std::optional<bridge::Server>& shown =
        state_.hello ? state_.hello->state.server : std::nullopt;
    if (shown && shown->id == *server) return;
  }
  // Held across the write as well, so two choices made at once reach the file one after the other,
  // in the order last_server_ took them.
  const std::lock_guard lock(last_server_mutex_);
  if (last_server_ == *server) return;
  last_server_ = *server;
  // The choice is only a convenience for the next start, so a failure to keep it is no failure.
  if (last_server_file_) WriteWhole(files_, *last_server_file_, *server).IgnoreError();
}

void Shell::OnBridgeEvent(bridge::BridgeEvent event) {
  const bool visible = window_visible_;
  bool refresh = false;
  {
    const std::lock_guard lock(mutex_);
    if (auto* status = std::get_if<bridge::LinkStatus>(&event)) {
      state_.incompatible = std::holds_alternative<bridge::LinkIncompatible>(*status);
      if (auto* up = std::get_if<bridge::LinkUp>(status)) {
        state_.hello = std::move(up->hello);
      } else {
        // Any status but up drops the hello, and state and topic events are then ignored until the
        // next one arrives.
        state_.hello.reset();
      }
      SendLocked(LinkMessage(state_));
      refresh = true;
    } else if (auto* pushed = std::get_if<bridge::StateEvent>(&event)) {
      if (state_.hello) {
        // Compared before the move, which gives the pushed state away. A change is told even to a
        // hidden page, a repeat only to one that is seen, and the tray refreshes for changes
        // alone.
        const bool changed = !(pushed->state == state_.hello->state);
        state_.hello->state = std::move(pushed->state);
        if (visible || changed) SendLocked(StateMessage(state_.hello->state));
        refresh = changed;
      }
    } else if (auto* topic = std::get_if<bridge::TopicEvent>(&event); topic && state_.hello) {
      // Only these two topics are kept for later subscribers and snapshots; others are just passed
      // on to the page.
      if (topic->name == "settings") state_.hello->settings = topic->data;
      if (topic->name == "account") state_.hello->account = topic->data;
      SendLocked(json::Object{{"kind", "event"}, {"event", topic->name}, {"data", topic->data}});
      refresh = true;
    }
  }
  if (refresh) refresh_tray_();
}

void Shell::Subscribe(std::shared_ptr<host::PageChannel> channel) {
  // Held for the whole greeting, so no event can slip in between and the first message on a new
  // channel is the link.
  const std::lock_guard lock(mutex_);
  state_.channel = std::move(channel);
  SendLocked(LinkMessage(state_));
  if (state_.failed) {
    SendLocked(FailedMessage(*state_.failed));
    state_.failed.reset();
  }
  SendLocked(json::Object{{"kind", "visible"}, {"visible", window_visible_.load()}});
  if (state_.update_ready) SendLocked(json::Object{{"kind", "update"}, {"ready", true}});
}

void Shell::DropChannel() {
  const std::lock_guard lock(mutex_);
  state_.channel.reset();
}

void Shell::SetWindowReady(bool visible) {
  if (window_visible_.exchange(visible) == visible) return;
  const std::lock_guard lock(mutex_);
  SendLocked(json::Object{{"kind", "visible"}, {"visible", visible}});
  if (visible && state_.hello) SendLocked(StateMessage(state_.hello->state));
}

void Shell::SetUpdateReady(bool ready) {
  const std::lock_guard lock(mutex_);
  state_.update_ready = ready;
  SendLocked(json::Object{{"kind", "update"}, {"ready", ready}});
}

void Shell::ReportTrayFailure(const std::string& code) {
  const std::lock_guard lock(mutex_);
  if (state_.channel) {
    SendLocked(FailedMessage(code));
  } else {
    // Only the latest failure waits; a second one before a page subscribes replaces the first.
    state_.failed = code;
  }
}

Shell::ChangeGuard Shell::BeginConnectionChange() {
  {
    const std::lock_guard lock(mutex_);
    ++state_.changes;
  }
  refresh_tray_();
  return ChangeGuard(this);
}

Shell::ChangeGuard::~ChangeGuard() {
  // A guard that was moved from holds no shell, so the count goes down once for each change.
  if (!shell_) return;
  {
    const std::lock_guard lock(shell_->mutex_);
    --shell_->state_.changes;
  }
  shell_->refresh_tray_();
}

ShellState Shell::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> Shell::last_server() const {
  const std::lock_guard lock(last_server_mutex_);
  return last_server_;
}

std::optional<std::string> Shell::diagnostics_path() const {
  const std::lock_guard lock(diagnostics_mutex_);
  return diagnostics_path_;
}

void Shell::SendLocked(const json::Value& message) {
  // The caller must hold mutex_. Without a page the message is dropped, and Subscribe makes up for
  // it from the record.
  if (state_.channel) state_.channel->Send(json::Write(message));
}

}  // namespace brindlex::app
