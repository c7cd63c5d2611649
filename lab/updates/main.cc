// lab-updates: the desktop program's updater against the lab's update feed, one operation at a
// time, so that the lab can check what it fetches, keeps and refuses.
//
//   lab-updates --feed https://updates.lab.example:PORT/... --key FEED.pub --authority CA.pem
//     --dial 127.0.0.1 --version RUNNING
//
// Each line of standard input is a JSON object {"op": "check" or "install", "id": ID}, answered by
// one line on standard output with the same id: a check's {"ok": true, "answer": "ready" or
// "current", "pending": VERSION or null} or {"ok": false, "message"}; an install's {"ok": true,
// "installed": {"version", "size", "sha256"}} or {"ok": false, "code", "message"}. The updater logs
// to standard error.

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "app/bridge/src/client.h"
#include "app/src/shell.h"
#include "app/src/testing/fake_host.h"
#include "app/src/updates.h"
#include "base/codec.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/http/client.h"
#include "base/ip.h"
#include "base/json_value.h"
#include "base/text.h"
#include "os/files.h"

namespace brindlex {
namespace {

struct Flags {
  std::string feed;
  std::string key;
  std::string authority;
  std::string dial;  // where every connection goes, whatever its host
  std::string version;
};

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Keeps what it was given to install, and starts nothing.
class KeptInstaller final : public app::Installer {
 public:
  Result<> Install(const app::Release& release, Bytes package,
                   const std::function<void()>& before_exit) override {
    installed = json::Object{{"version", release.version},
                             {"size", int64_t(package.size())},
                             {"sha256", HexEncode(crypto::Sha256(package))}};
    before_exit();
    return {};
  }
  json::Value installed;
};

int Main(int argc, char** argv) {
  Flags flags;
  const std::map<std::string_view, std::string*> named = {
      {"--feed", &flags.feed}, {"--key", &flags.key},         {"--authority", &flags.authority},
      {"--dial", &flags.dial}, {"--version", &flags.version},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto flag = named.find(argv[i]);
    if (flag == named.end()) {
      std::cerr << "unknown flag " << argv[i] << "\n";
      return 2;
    }
    *flag->second = argv[i + 1];
  }

  std::vector<crypto::Certificate> roots;
  for (const crypto::PemBlock& block : crypto::DecodePem(Read(flags.authority))) {
    if (auto certificate = crypto::Certificate::FromDer(block.bytes)) roots.push_back(*certificate);
  }
  const http::Dialer dialer;
  std::unique_ptr<http::Transport> transport = http::NewClient({
      .dial =
          [dialer, target = flags.dial](const Context& ctx, std::string_view network,
                                        std::string_view address) {
            const auto port = address.substr(address.rfind(':') + 1);
            return dialer(ctx, network, JoinHostPort(target, ParseInt<uint16_t>(port).value_or(0)));
          },
      .check_certificate =
          [&roots](crypto::Chain chain, std::string_view name) {
            return crypto::VerifyChain(chain, roots, name, Clock::System().WallNow());
          },
  });

  Clock& clock = Clock::System();
  const bridge::LogSink log = [](Level, std::string_view target, std::string_view message) {
    std::cerr << target << ": " << message << std::endl;
  };
  app::FakeDesktop desktop;
  bridge::PipeClient client(clock, log);
  app::Shell shell(clock, os::Files::System(), desktop, client, log, {}, [] {});
  KeptInstaller installer;
  std::vector<bool> tray;
  app::Updates updates(
      clock, shell, *transport, installer, log,
      app::UpdaterConfig{
          .endpoint = flags.feed, .public_key = Read(flags.key), .running_version = flags.version},
      [&tray](bool visible) { tray.push_back(visible); });

  for (std::string line; std::getline(std::cin, line);) {
    const Result<json::Value> request = json::Parse(line);
    if (!request) continue;
    json::Object answer{{"id", (*request)["id"]}};
    const auto set = [&answer](std::string name, json::Value value) {
      answer.push_back({std::move(name), std::move(value)});
    };
    const std::string* op = (*request)["op"].string();
    if (op && *op == "check") {
      const Result<std::string> checked = updates.CheckByHand(Context());
      const std::optional<std::string> pending = updates.pending_version();
      set("ok", checked.has_value());
      if (checked) {
        set("answer", *checked);
      } else {
        set("message", checked.error().text());
      }
      set("pending", pending ? json::Value(*pending) : json::Value(nullptr));
    } else if (op && *op == "install") {
      const std::optional<bridge::WireError> failed = updates.InstallPending();
      set("ok", !failed);
      if (failed) {
        set("code", failed->code);
        set("message", failed->message);
      } else {
        set("installed", installer.installed);
      }
    } else {
      set("ok", false);
      set("message", "no such operation");
    }
    std::cout << json::Write(json::Value(std::move(answer))) << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) { return brindlex::Main(argc, argv); }
