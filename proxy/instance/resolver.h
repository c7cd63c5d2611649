#pragma once

#include <asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/dns/message.h"
#include "proxy/instance/core.h"

namespace brindlex::proxy {

class UdpRelay;

// The engine's own resolver: asks the document's DNS servers, in order, through the node, over
// one UDP flow per server that its queries share. On the loop only.
class Resolver {
 public:
  using Done = std::function<void(Result<dns::Answer>)>;

  explicit Resolver(Core& core);
  ~Resolver();

  void Resolve(std::string name, uint16_t type, Done done);
  void Close();

  // How long a server has to answer before the next is asked.
  static constexpr Duration kServerWait = 3s;

 private:
  struct Pending {
    std::string name;
    uint16_t type = 0;
    Done done;
    size_t server = 0;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void Ask(uint16_t id);
  void Answered(Bytes message);
  void Give(uint16_t id, Result<dns::Answer> answer);

  Core& core_;
  std::map<uint16_t, Pending> pending_;
  std::vector<std::shared_ptr<UdpRelay>> flows_;
  bool closed_ = false;
};

}  // namespace brindlex::proxy
