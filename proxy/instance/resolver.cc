#include "proxy/instance/resolver.h"

#include <asio/post.hpp>

#include "base/random.h"
#include "proxy/instance/relay.h"

namespace brindlex::proxy {

Resolver::Resolver(Core& core) : core_(core), flows_(core.document.dns_servers.size()) {}

Resolver::~Resolver() { Close(); }

void Resolver::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& flow : flows_) {
    if (flow) flow->Close();
  }
  flows_.clear();
  auto pending = std::move(pending_);
  for (auto& [id, query] : pending) query.done(Error("dns: the engine closed"));
}

void Resolver::Resolve(std::string name, uint16_t type, Done done) {
  if (closed_ || flows_.empty()) return done(Error("dns: no server to ask"));
  uint16_t id = 0;
  do {
    id = static_cast<uint16_t>(RandomBelow(0x10000));
  } while (pending_.contains(id));
  pending_.emplace(id, Pending{std::move(name), type, std::move(done), 0,
                               std::make_unique<asio::steady_timer>(core_.io)});
  Ask(id);
}

void Resolver::Ask(uint16_t id) {
  Pending& query = pending_.at(id);
  const size_t server = query.server;
  std::shared_ptr<UdpRelay>& flow = flows_[server];
  if (!flow) {
    const vless::Destination destination{core_.document.dns_servers[server], "", 53};
    flow =
        std::make_shared<UdpRelay>(core_, destination, [this](Bytes answer) { Answered(answer); });
    flow->on_done = [this, server, weak = std::weak_ptr<UdpRelay>(flow)] {
      // The next query makes a new flow; this one ends once its handlers have returned.
      if (!closed_ && flows_[server] == weak.lock()) {
        asio::post(core_.io, [keep = std::move(flows_[server])] {});
      }
    };
    if (const Result<> started = flow->Start(); !started) {
      flow.reset();
      return Give(id, started.error().Wrap("dns"));
    }
  }
  flow->Send(dns::MakeQuery(id, query.name, query.type));
  query.timer->expires_after(kServerWait);
  query.timer->async_wait([this, id](const asio::error_code& error) {
    if (error || closed_) return;
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    if (++found->second.server < flows_.size()) return Ask(id);
    Give(id, Error("dns: no server answered"));
  });
}

void Resolver::Answered(Bytes message) {
  if (message.size() < 2) return;
  const uint16_t id = LoadBig<uint16_t>(message);
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Give(id, dns::ParseAnswer(message, found->second.type));
}

void Resolver::Give(uint16_t id, Result<dns::Answer> answer) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending query = std::move(found->second);
  pending_.erase(found);
  query.timer->cancel();
  query.done(std::move(answer));
}

}  // namespace brindlex::proxy
