// lab-clients: the account API's client and a node's session client, driven one operation at a time
// so that the lab can check both ends of every exchange.
//
//   lab-clients --api https://api.lab.example:PORT --dial 127.0.0.1 --authority CA.pem --key
//   KEY.pem
//
// Each line of standard input is a JSON object {"op": NAME, "id": ID, ...}, answered by one line on
// standard output with the same id: {"ok": true, ...} or {"ok": false, "code", "message", "error",
// "kind"}. The line
// {"op": "cancel"} ends the operation under way as its caller would. The clients log at the debug
// level to standard error.

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/codec.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/service/internal/backend/client.h"
#include "desktop/service/internal/backend/testing/memory_token_store.h"
#include "desktop/service/internal/backend/verification.h"
#include "desktop/service/internal/session/client.h"
#include "desktop/service/internal/session/manager.h"
#include "desktop/service/internal/session/params.h"
#include "desktop/service/internal/session/testing/memory_key_store.h"

namespace brindlex {
namespace {

struct Flags {
  std::string api;
  std::string dial;  // where every connection to the API goes, whatever its host
  std::string authority;
  std::string key;
  std::string api_timeout_ms;  // of each exchange with the API; the client's default if empty
};

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Text(const json::Value& request, std::string_view name) {
  const std::string* text = request[name].string();
  return text ? *text : "";
}

// A hash that a test can compare with the other end's without either printing a key.
std::string Fingerprint(const secret::String& key) {
  if (key.empty()) return "";
  const Result<ByteVector> bytes = Base64Decode(key.Reveal());
  return bytes ? HexEncode(crypto::Sha256(*bytes)) : "";
}

json::Value Ok(json::Object members = {}) {
  json::Value answer(std::move(members));
  answer.Set("ok", true);
  return answer;
}

json::Value Failed(const Error& error) {
  const proto::Error pipe = backend::ProtoError(error);
  json::Value answer = json::Object{
      {"ok", false}, {"code", pipe.code}, {"message", pipe.message}, {"error", error.text()}};
  if (const auto kind = session::KindOf(error)) answer.Set("kind", static_cast<int>(*kind));
  return answer;
}

template <typename T>
json::Value Outcome(const Result<T>& result) {
  return result ? Ok() : Failed(result.error());
}

class Driver {
 public:
  explicit Driver(const Flags& flags) : flags_(flags) {
    for (const crypto::PemBlock& block : crypto::DecodePem(Read(flags.authority))) {
      if (auto certificate = crypto::Certificate::FromDer(block.bytes))
        roots_.push_back(*certificate);
    }
    const http::Dialer dialer;
    http::ClientOptions http{
        .dial =
            [dialer, target = flags.dial](const Context& ctx, std::string_view network,
                                          std::string_view address) {
              const auto port = address.substr(address.rfind(':') + 1);
              return dialer(ctx, network,
                            JoinHostPort(target, ParseInt<uint16_t>(port).value_or(0)));
            },
        .check_certificate =
            [this](crypto::Chain chain, std::string_view name) {
              return crypto::VerifyChain(chain, roots_, name, Clock::System().WallNow());
            },
    };
    if (const auto ms = ParseInt<int64_t>(flags.api_timeout_ms)) {
      http.timeout = std::chrono::milliseconds(*ms);
    }
    client_.emplace(backend::Options{
        .base_url = flags.api,
        .platform = "windows",
        .version = "0.1.8",
        .environment = "staging",
        .bundle_id = "example.brindlex.desktop",
        .http = http::NewClient(std::move(http)),
        .store = &tokens_,
        .log = log_,
        .verification_key = backend::ParseVerificationKey(Read(flags.key)).value(),
        .session_lost = [this] { ++sessions_lost_; },
    });
  }

  json::Value Run(const Context& ctx, const json::Value& request) {
    const std::string op = Text(request, "op");
    backend::Client& api = *client_;
    if (op == "register" || op == "login") {
      const auto email = Text(request, "email");
      const auto password = Text(request, "password");
      const auto device = Text(request, "device");
      const Result<backend::SignIn> signed_in = op == "register"
                                                    ? api.Register(ctx, email, password, device)
                                                    : api.Login(ctx, email, password, device);
      if (!signed_in) return Failed(signed_in.error());
      if (const Result<> saved = api.SetSession(signed_in->session_token, signed_in->account.id);
          !saved) {
        return Failed(saved.error());
      }
      const auto status = signed_in->device.value_or(backend::DeviceStatus{});
      return Ok({{"account", json::Encode(signed_in->account)},
                 {"linked", status.linked},
                 {"reason", status.reason}});
    }
    if (op == "account") {
      const auto account = api.Account(ctx);
      return account ? Ok({{"account", json::Encode(*account)}}) : Failed(account.error());
    }
    if (op == "verify") {
      const bool remember = request["remember"].boolean() && *request["remember"].boolean();
      return Outcome(api.Session().VerifyEmail(ctx, Text(request, "code"), remember));
    }
    if (op == "link") {
      const auto link = api.Session().LinkDevice(ctx, Text(request, "device"));
      if (!link) return Failed(link.error());
      return Ok({{"linked", link->device.linked}, {"reason", link->device.reason}});
    }
    if (op == "servers") return Servers(ctx);
    if (op == "concurrent") return Concurrent(ctx, request["count"].integer().value_or(1));
    if (op == "request") {
      auto grant = api.RequestServer(ctx, Text(request, "nas"), Text(request, "protocol"));
      if (!grant) return Failed(grant.error());
      grant_ = *std::move(grant);
      node_protocol_.clear();  // a new grant is a new link
      return Ok({{"nas", grant_->nas_identifier}});
    }
    if (op == "nodeLogin") return NodeLogin(ctx, Text(request, "protocol"));
    if (op == "keepalive") return Outcome(node_->Keepalive(ctx, node_token_));
    if (op == "nodeLogout") {
      if (manager_) return Ok({{"ended", manager_->Logout(ctx)}});
      return Outcome(node_->Logout(ctx, node_token_));
    }
    if (op == "plans") {
      const auto plans = api.Plans(ctx);
      return plans ? Ok({{"plans", json::Encode(*plans)}}) : Failed(plans.error());
    }
    if (op == "checkout" || op == "portal") {
      const auto url =
          op == "checkout" ? api.Checkout(ctx, Text(request, "plan")) : api.Portal(ctx);
      return url ? Ok({{"url", *url}}) : Failed(url.error());
    }
    if (op == "logout") {
      backend::Client::Dropped dropped = api.DropSession();
      if (!dropped.saved) return Failed(dropped.saved.error());
      return Outcome(api.Logout(ctx, dropped.token));
    }
    if (op == "drop") return Outcome(api.DropSession().saved);
    if (op == "flush") return Outcome(api.Flush());
    if (op == "storeFull") {
      tokens_.SetFull(request["full"].boolean() && *request["full"].boolean());
      return Ok();
    }
    if (op == "expireLocal") {
      backend::Tokens tokens = tokens_.Tokens();
      tokens.expires_at = {};
      return Outcome(tokens_.SaveTokens(tokens));
    }
    if (op == "forgot") return Outcome(api.ForgotPassword(ctx, Text(request, "email")));
    if (op == "reset") {
      return Outcome(api.ResetPassword(ctx, Text(request, "email"), Text(request, "code"),
                                       Text(request, "password")));
    }
    if (op == "changePassword") {
      return Outcome(api.ChangePassword(ctx, Text(request, "current"), Text(request, "next")));
    }
    if (op == "deleteAccount") return Outcome(api.DeleteAccount(ctx, Text(request, "password")));
    if (op == "removeDevice") return Outcome(api.RemoveDevice(ctx, Text(request, "device")));
    if (op == "state") {
      return Ok({{"deviceId", api.DeviceID()},
                 {"signedIn", api.SignedIn()},
                 {"accountId", api.AccountID()},
                 {"sessionsLost", sessions_lost_.load()}});
    }
    return Failed(Errorf("no operation {}", op));
  }

 private:
  json::Value Servers(const Context& ctx) {
    const auto servers = client_->Servers(ctx);
    if (!servers) return Failed(servers.error());
    json::Array shown;
    for (const backend::Server& server : *servers) {
      json::Value entry = json::Encode(server.Proto("de"));
      entry.Set("beta", server.beta);
      entry.Set("nas", server.nas_identifier);
      shown.push_back(std::move(entry));
    }
    return Ok({{"servers", std::move(shown)}});
  }

  json::Value Concurrent(const Context& ctx, int64_t count) {
    std::mutex mutex;
    std::optional<Error> failure;
    {
      TaskGroup callers;
      for (int64_t i = 0; i < count; ++i) {
        callers.Go([&] {
          const auto servers = client_->Servers(ctx);
          const std::lock_guard lock(mutex);
          if (!servers && !failure) failure = servers.error();
        });
      }
    }
    return failure ? Failed(*failure) : Ok();
  }

  json::Value NodeLogin(const Context& ctx, const std::string& protocol) {
    if (!grant_) return Failed(Error("no server was granted"));
    const std::optional<backend::SessionEndpoint> endpoint = grant_->Endpoint(protocol);
    if (!endpoint) return Failed(Error("the grant has no endpoint for that protocol"));

    if (protocol != node_protocol_) {
      auto node = session::NewClient({.session_url = endpoint->session_url,
                                      .sni = endpoint->sni,
                                      .host = endpoint->host,
                                      .username = endpoint->username,
                                      .full_chain = grant_->vpn_protocol.full_chain});
      if (!node) return Failed(node.error());
      node_ = *std::move(node);
      node_protocol_ = protocol;
      manager_.reset();
      if (protocol != "vless") {
        manager_.emplace(node_, keys_, endpoint->username, grant_->otp, /*pq=*/true);
      }
    }

    if (protocol == "vless") {
      const auto vless = node_->LoginVLESS(ctx, grant_->otp, vless_id_);
      if (!vless) return Failed(vless.error());
      node_token_ = vless->session_token;
      return Ok({{"address", vless->vless.address}, {"port", vless->vless.port}});
    }

    const auto established = manager_->Establish(ctx);
    if (!established) return Failed(established.error());
    node_token_ = established->session.session_token;
    const auto params = session::Params(established->keys.private_key, established->preshared_key,
                                        grant_->ip, protocol == "brindlewg", established->session);
    if (!params) return Failed(params.error());
    return Ok({{"publicKey", established->keys.public_key},
               {"presharedKey", Fingerprint(established->preshared_key)},
               {"postQuantum", manager_->PostQuantum()},
               {"endpoint", params->endpoint.String()},
               {"mtu", params->mtu},
               {"shaped", params->shaping.has_value()}});
  }

  const Flags flags_;
  std::vector<crypto::Certificate> roots_;
  Logger log_{[](std::string_view line) { std::cerr << line << std::flush; }, Level::kDebug};
  backend::MemoryTokenStore tokens_;
  std::optional<backend::Client> client_;
  std::atomic<int> sessions_lost_ = 0;

  std::optional<backend::ConnectServer> grant_;
  session::MemoryKeyStore keys_;
  const secret::String vless_id_ = session::NewVLESSID();
  std::string node_protocol_;
  std::shared_ptr<session::Api> node_;
  std::optional<session::Manager> manager_;
  secret::String node_token_;
};

int Main(int argc, char** argv) {
  Flags flags;
  const std::map<std::string_view, std::string*> named = {
      {"--api", &flags.api},
      {"--dial", &flags.dial},
      {"--authority", &flags.authority},
      {"--key", &flags.key},
      {"--api-timeout-ms", &flags.api_timeout_ms},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto flag = named.find(argv[i]);
    if (flag == named.end()) {
      std::cerr << "unknown flag " << argv[i] << "\n";
      return 2;
    }
    *flag->second = argv[i + 1];
  }
  Logger::SetDefault(
      Logger([](std::string_view line) { std::cerr << line << std::flush; }, Level::kDebug));

  Driver driver(flags);
  std::mutex mutex;
  std::optional<CancelContext> current;
  std::optional<Thread> worker;
  const auto answer = [&](const json::Value& value) {
    const std::lock_guard lock(mutex);
    std::cout << json::Write(value) << std::endl;
  };

  for (std::string line; std::getline(std::cin, line);) {
    const Result<json::Value> request = json::Parse(line);
    if (!request) {
      answer(Failed(request.error()));
      continue;
    }
    const json::Value id = (*request)["id"];
    if (Text(*request, "op") == "cancel") {
      const std::lock_guard lock(mutex);
      if (current) current->Cancel();
      std::cout << json::Write(Ok({{"id", id}})) << std::endl;
      continue;
    }

    worker.reset();
    const int64_t deadline = (*request)["deadlineMs"].integer().value_or(0);
    {
      const std::lock_guard lock(mutex);
      current.emplace(deadline > 0
                          ? WithTimeout({}, Clock::System(), std::chrono::milliseconds(deadline))
                          : WithCancel({}));
    }
    worker.emplace([&, id, request = *request] {
      json::Value result = driver.Run(*current, request);
      result.Set("id", id);
      answer(result);
    });
  }
  worker.reset();
  return 0;
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) { return brindlex::Main(argc, argv); }
