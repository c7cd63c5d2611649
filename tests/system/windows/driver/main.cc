// Drives the service through the desktop program's pipe client. Each line of standard input is a
// request, {"id":N,"method":"...","params":...}; each line of standard output is the answer,
// {"id":N,"result":...} or {"id":N,"error":{...}}, or an event that the client heard,
// {"event":"...","data":...}. The link's own changes come as the event "link", with "down",
// "incompatible" or "up". With `trust FILE` it instead adds the PEM certificate in FILE to the
// machine's trusted roots, as an administrator would for a private authority.

#ifdef _WIN32
#include <windows.h>
// Needs the header above.
#include <wincrypt.h>
#endif

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <variant>

#include "app/bridge/src/client.h"
#include "app/bridge/src/endpoint.h"
#include "app/bridge/src/state.h"
#include "app/bridge/src/value.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json_value.h"
#include "base/thread.h"
#include "os/pipe.h"

namespace brindlex {
namespace {

constexpr Duration kPatience = 120s;

std::mutex output_mutex;

void WriteLine(const json::Value& line) {
  std::string text;
  bridge::AppendCompact(text, line);
  text += '\n';
  const std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

json::Value Optional(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value StateValue(const bridge::State& state) {
  json::Value server = nullptr;
  if (state.server) server = json::Object{{"id", state.server->id}, {"name", state.server->name}};
  return json::Object{
      {"phase", std::string(bridge::WireText(state.phase))},
      {"server", std::move(server)},
      {"protocol", Optional(state.protocol)},
      {"publicIp", Optional(state.public_ip)},
      {"stats", json::Object{{"rxBytes", state.stats.rx_bytes},
                             {"txBytes", state.stats.tx_bytes},
                             {"rxRate", state.stats.rx_rate},
                             {"txRate", state.stats.tx_rate}}},
      {"error", state.error ? bridge::SerializeWireError(*state.error) : json::Value(nullptr)},
  };
}

// The service's own pipe, as the program opens it, but Wine reports an ordinary group as the owner
// of every pipe, which the program rightly refuses; here an owner that is not the system's is only
// noted.
class WineEndpoint final : public bridge::Endpoint {
 public:
  Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) override {
    ASSIGN_OR_RETURN(std::unique_ptr<os::Connection> connection,
                     os::Dial(ctx, os::ProtectedPipeName("Brindlex")));
    if (const std::string owner = connection->User(); !bridge::CheckOwner(owner)) {
      std::cerr << "lab-pipe-driver: the pipe's owner " << owner << " is taken as the system\n";
    }
    return connection;
  }
};

class Printer final : public bridge::BridgeListener {
 public:
  void OnBridgeEvent(bridge::BridgeEvent event) override {
    if (const auto* status = std::get_if<bridge::LinkStatus>(&event)) {
      std::string text = "up";
      if (std::holds_alternative<bridge::LinkDown>(*status)) text = "down";
      if (std::holds_alternative<bridge::LinkIncompatible>(*status)) text = "incompatible";
      WriteLine(json::Object{{"event", "link"}, {"data", text}});
    } else if (const auto* state = std::get_if<bridge::StateEvent>(&event)) {
      WriteLine(json::Object{{"event", "state"}, {"data", StateValue(state->state)}});
    } else if (const auto* topic = std::get_if<bridge::TopicEvent>(&event)) {
      WriteLine(json::Object{{"event", topic->name}, {"data", topic->data}});
    }
  }
};

int Drive() {
  Clock& clock = Clock::System();
  const bridge::LogSink log = [](Level /*level*/, std::string_view target,
                                 std::string_view message) {
    std::cerr << target << ": " << message << '\n';
  };
  bridge::PipeClient client(clock, log);
  Printer printer;
  WineEndpoint endpoint;
  bridge::ConnectionTask task(clock, endpoint, client, printer, log, "lab-pipe-driver");
  const CancelContext alive;
  const Thread link([&] { task.Run(alive); });

  for (std::string line; std::getline(std::cin, line);) {
    const Result<json::Value> request = json::Parse(line);
    const std::optional<int64_t> id = request ? (*request)["id"].integer() : std::nullopt;
    const std::string* method = request ? (*request)["method"].string() : nullptr;
    if (!id || !method) {
      std::cerr << "lab-pipe-driver: not a request: " << line << '\n';
      continue;
    }
    const bridge::Answer answer =
        client.Request(client.NextId(), *method, (*request)["params"], clock.Now() + kPatience);
    if (answer) {
      WriteLine(json::Object{{"id", *id}, {"result", *answer}});
    } else {
      WriteLine(json::Object{{"id", *id}, {"error", bridge::SerializeWireError(answer.error())}});
    }
  }
  alive.Cancel();
  return 0;
}

#ifdef _WIN32
int Trust(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::cerr << "lab-pipe-driver: cannot open " << path << '\n';
    return 1;
  }
  std::string pem;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) pem.append(buffer, got);
  std::fclose(file);

  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::cerr << "lab-pipe-driver: " << path << " holds no certificate\n";
    return 1;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  HCERTSTORE roots =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
  if (roots == nullptr) {
    std::cerr << "lab-pipe-driver: cannot open the trusted roots: " << GetLastError() << '\n';
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(
      roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(roots, 0);
  if (!added) {
    std::cerr << "lab-pipe-driver: the roots refuse the certificate: " << error << '\n';
    return 1;
  }
  return 0;
}
#endif

}  // namespace
}  // namespace brindlex

int main(int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  if (argc == 3 && std::string(argv[1]) == "trust") return brindlex::Trust(argv[2]);
#endif
  if (argc != 1) {
    std::cerr << "usage: lab-pipe-driver [trust FILE]\n";
    return 2;
  }
  return brindlex::Drive();
}
