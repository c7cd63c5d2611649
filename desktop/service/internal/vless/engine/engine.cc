#include "desktop/service/internal/vless/engine/engine.h"

#include <fmt/format.h>

#include "base/http/client.h"
#include "desktop/service/internal/proto/proto.h"
#include "proxy/document/document.h"

namespace brindlex::vless {
namespace {

constexpr size_t kProbeBody = 64 * 1024;
constexpr int kMaxRedirects = 10;

// The control that the process's one socket hook calls.
struct Pin {
  std::shared_mutex mu;
  http::SocketControl control;
};

Pin& CurrentPin() {
  static Pin pin;
  return pin;
}

Result<> Hook(std::string_view network, std::string_view address, intptr_t socket) {
  Pin& pin = CurrentPin();
  http::SocketControl control;
  {
    const std::shared_lock lock(pin.mu);
    control = pin.control;
  }
  if (!control) return {};
  return control(network, address, static_cast<http::NativeSocket>(socket));
}

}  // namespace

void SetPin(http::SocketControl control) {
  Pin& pin = CurrentPin();
  const std::unique_lock lock(pin.mu);
  pin.control = std::move(control);
}

Result<std::unique_ptr<Engine>> Start(std::string_view document, http::SocketControl control,
                                      StartOptions options) {
  SetPin(std::move(control));
  Result<proxy::Document> loaded = proxy::LoadDocument(document);
  if (!loaded) {
    // A node that wants its connections in a form the engine does not speak is no place to
    // connect to, as a node that is down is not: the user can be told so, and another protocol
    // or location may work.
    if (const auto* form = loaded.error().As<proxy::UnspokenForm>()) {
      return proto::Error{
          "server_unavailable",
          fmt::format("the node asks for the {} {:?}, which Brindlex does not speak", form->what,
                      form->value)}
          .ToError();
    }
    return Error("vless: the config was refused");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<proxy::Instance> instance,
                   proxy::Instance::Create(*std::move(loaded), {.driver = options.driver,
                                                                .verify = std::move(options.verify),
                                                                .hook = Hook,
                                                                .log = options.log})
                       .Wrap("vless"));
  if (const Result<> started = instance->Start(); !started) {
    instance->Close();
    return started.error().Wrap("vless: start");
  }
  return std::make_unique<Engine>(std::move(instance));
}

tunnel::StartVLESS StartVLESS() {
  return [](std::string config,
            http::SocketControl control) -> Result<std::unique_ptr<tunnel::VLESSEngine>> {
    ASSIGN_OR_RETURN(std::unique_ptr<Engine> engine, Start(config, std::move(control)));
    return std::unique_ptr<tunnel::VLESSEngine>(std::move(engine));
  };
}

std::shared_ptr<proxy::Instance> Engine::Instance() {
  const std::scoped_lock lock(mu_);
  return inst_;
}

void Engine::Close() {
  std::shared_ptr<proxy::Instance> instance;
  {
    const std::scoped_lock lock(mu_);
    instance = std::move(inst_);
  }
  if (instance) instance->Close();
}

Result<http::Socket> Engine::Dial(const Context& ctx, std::string_view network,
                                  std::string_view address) {
  const std::shared_ptr<proxy::Instance> instance = Instance();
  if (!instance) return Error("use of closed network connection");
  return instance->Dial(ctx, network, address);
}

Result<Duration> Engine::Probe(const Context& ctx, std::string_view url) {
  const std::unique_ptr<http::Transport> client = http::NewClient({
      .dial = [this](const Context& ctx, std::string_view network,
                     std::string_view address) { return Dial(ctx, network, address); },
      .timeout = Duration::zero(),
      .max_idle_connections = 0,
      .http2 = false,
  });
  struct Idle {
    http::Transport& client;
    ~Idle() { client.CloseIdleConnections(); }
  } idle{*client};

  http::Request request{.url = std::string(url), .max_body_size = kProbeBody};
  const Instant start = Clock::System().Now();
  Result<http::Response> response = client->Do(ctx, request);
  for (int redirects = 0; response && !response->location.empty() && redirects < kMaxRedirects;
       ++redirects) {
    request.url = response->location;
    response = client->Do(ctx, request);
  }
  if (!response) return response.error();
  if (response->status >= 500) return Errorf("vless: probe answered {}", response->status);
  return Clock::System().Now() - start;
}

tunnel::Traffic Engine::Traffic() {
  const std::shared_ptr<proxy::Instance> instance = Instance();
  if (!instance) return {};
  auto read = [&](std::string_view which) -> uint64_t {
    const std::optional<int64_t> value =
        instance->Counter(std::string("outbound>>>proxy>>>traffic>>>") + std::string(which));
    return value && *value > 0 ? static_cast<uint64_t>(*value) : 0;
  };
  return {.rx_bytes = read("downlink"), .tx_bytes = read("uplink")};
}

}  // namespace brindlex::vless
