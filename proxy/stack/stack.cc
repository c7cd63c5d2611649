#include "proxy/stack/stack.h"

#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/ip4_frag.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/tcp.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/random.h"

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t brindlex_stack_random(void) {
  return static_cast<uint32_t>(brindlex::SecureRandomBelow(uint64_t{1} << 32));
}
}

namespace brindlex::stack {
namespace {

ip_addr_t ToLwip(const IpAddr& addr) {
  ip_addr_t out;
  const IpAddr v4 = addr.Unmap();
  const Bytes bytes = v4.bytes();
  uint32_t value = 0;
  std::copy_n(bytes.begin(), 4, reinterpret_cast<uint8_t*>(&value));
  ip_addr_set_ip4_u32_val(out, value);
  return out;
}

IpAddr FromLwip(const ip_addr_t& addr) {
  const uint32_t value = ip4_addr_get_u32(ip_2_ip4(&addr));
  return IpAddr::FromBytes(Bytes(reinterpret_cast<const uint8_t*>(&value), 4));
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
}

}  // namespace

struct Callbacks {
  static err_t Received(void* arg, tcp_pcb* /*pcb*/, pbuf* p, err_t /*err*/) {
    auto* flow = static_cast<TcpFlow*>(arg);
    if (p == nullptr) {
      flow->finished_ = true;
    } else {
      flow->held_.push_back(p);
    }
    if (flow->handlers_.readable) flow->handlers_.readable();
    return ERR_OK;
  }

  static err_t Sent(void* arg, tcp_pcb* /*pcb*/, u16_t /*len*/) {
    auto* flow = static_cast<TcpFlow*>(arg);
    if (flow->handlers_.writable) flow->handlers_.writable();
    return ERR_OK;
  }

  static void Failed(void* arg, err_t /*err*/) {
    // lwIP has freed the connection already.
    auto* flow = static_cast<TcpFlow*>(arg);
    flow->pcb_ = nullptr;
    if (flow->handlers_.reset) flow->handlers_.reset();
  }

  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto* stack = static_cast<Stack*>(arg);
    tcp_nagle_disable(pcb);
    stack->handlers_.accepted(std::make_unique<TcpFlow>(pcb));
    return ERR_OK;
  }

  static err_t Output(netif* interface, pbuf* p, const ip4_addr_t* /*address*/) {
    auto* stack = static_cast<Stack*>(interface->state);
    // A single buffer: the options ask lwIP for one per packet.
    stack->handlers_.output(Bytes(static_cast<const uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }

  static void Datagram(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* address, u16_t port) {
    auto* stack = static_cast<Stack*>(arg);
    const UdpKey key{{FromLwip(*address), port}, {FromLwip(pcb->local_ip), pcb->local_port}};
    ByteVector data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    stack->delivered_ = true;
    stack->handlers_.datagram(key, data);
  }

  static err_t Attach(netif* interface) {
    interface->output = Output;
    return ERR_OK;
  }
};

TcpFlow::TcpFlow(tcp_pcb* pcb)
    : pcb_(pcb),
      destination_{FromLwip(pcb->local_ip), pcb->local_port},
      source_{FromLwip(pcb->remote_ip), pcb->remote_port} {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, Callbacks::Received);
  tcp_sent(pcb_, Callbacks::Sent);
  tcp_err(pcb_, Callbacks::Failed);
}

TcpFlow::~TcpFlow() {
  for (pbuf* p : held_) pbuf_free(p);
  if (pcb_ == nullptr) return;
  tcp_pcb* pcb = pcb_;
  Detach();
  if (finished_ && write_closed_ && tcp_close(pcb) == ERR_OK) return;
  tcp_abort(pcb);
}

void TcpFlow::Detach() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

ByteVector TcpFlow::Read(size_t limit) {
  ByteVector out;
  while (!held_.empty() && out.size() < limit) {
    pbuf* first = held_.front();
    const size_t size = std::min<size_t>(limit - out.size(), first->tot_len - offset_);
    const size_t at = out.size();
    out.resize(at + size);
    pbuf_copy_partial(first, out.data() + at, static_cast<u16_t>(size),
                      static_cast<u16_t>(offset_));
    offset_ += size;
    if (offset_ == first->tot_len) {
      pbuf_free(first);
      held_.pop_front();
      offset_ = 0;
    }
  }
  // The window opens in steps that fit lwIP's 16 bits.
  for (size_t opened = 0; pcb_ != nullptr && opened < out.size();) {
    const size_t step = std::min<size_t>(out.size() - opened, 0xFFFF);
    tcp_recved(pcb_, static_cast<u16_t>(step));
    opened += step;
  }
  return out;
}

size_t TcpFlow::Room() const {
  if (pcb_ == nullptr || write_closed_) return 0;
  if (tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return 0;
  return tcp_sndbuf(pcb_);
}

size_t TcpFlow::Write(Bytes data) {
  const size_t size = std::min<size_t>({data.size(), Room(), 0xFFFF});
  if (size == 0) return 0;
  if (tcp_write(pcb_, data.data(), static_cast<u16_t>(size), TCP_WRITE_FLAG_COPY) != ERR_OK) {
    return 0;
  }
  tcp_output(pcb_);
  return size;
}

void TcpFlow::CloseWrite() {
  if (pcb_ == nullptr || write_closed_) return;
  write_closed_ = true;
  tcp_shutdown(pcb_, 0, 1);
}

void Stack::PcbDeleter::operator()(udp_pcb* pcb) const { udp_remove(pcb); }

Stack::Stack(int mtu, Handlers handlers)
    : handlers_(std::move(handlers)), netif_(std::make_unique<netif>()) {
  InitOnce();
  const ip4_addr_t any = {0};
  netif_add(netif_.get(), &any, &any, &any, this, Callbacks::Attach, ip4_input);
  netif_->mtu = static_cast<u16_t>(mtu);
  netif_set_up(netif_.get());
  netif_set_link_up(netif_.get());
}

Stack::~Stack() {
  flows_.clear();
  for (auto& [port, listener] : listeners_) tcp_close(listener);
  netif_remove(netif_.get());
}

void Stack::ListenOn(uint16_t port) {
  if (listeners_.contains(port)) return;
  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return;
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, netif_.get());
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(pcb);
    return;
  }
  tcp_pcb* listener = tcp_listen(pcb);
  if (listener == nullptr) {
    tcp_abort(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, Callbacks::Accept);
  listeners_.emplace(port, listener);
}

udp_pcb* Stack::FlowFor(const UdpKey& key) {
  auto found = flows_.find(key);
  if (found != flows_.end()) return found->second.get();
  UdpPcb pcb(udp_new());
  if (!pcb) return nullptr;
  ip_set_option(pcb.get(), SOF_REUSEADDR);
  udp_bind_netif(pcb.get(), netif_.get());
  const ip_addr_t local = ToLwip(key.destination.addr);
  const ip_addr_t remote = ToLwip(key.source.addr);
  if (udp_bind(pcb.get(), &local, key.destination.port) != ERR_OK ||
      udp_connect(pcb.get(), &remote, key.source.port) != ERR_OK) {
    return nullptr;
  }
  udp_recv(pcb.get(), Callbacks::Datagram, this);
  return flows_.emplace(key, std::move(pcb)).first->second.get();
}

void Stack::Input(Bytes packet) {
  if (packet.size() < 20 || packet.size() > 0xFFFF || (packet[0] >> 4) != 4) return;
  const IpAddr destination = IpAddr::FromBytes(packet.subspan(16, 4));
  // lwIP takes only packets for its own address; to end connections to every address, its
  // address is, for the time of each packet, the one the packet was sent to.
  ip_addr_t local = ToLwip(destination);
  ip_addr_copy(netif_->ip_addr, local);

  const size_t header = size_t{packet[0] & 0x0Fu} * 4;
  std::optional<UdpKey> fresh;  // a flow made for this packet
  if (packet[9] == IP_PROTO_UDP && header >= 20 && packet.size() >= header + 8) {
    const IpAddr source = IpAddr::FromBytes(packet.subspan(12, 4));
    const UdpKey key{{source, LoadBig<uint16_t>(packet.subspan(header))},
                     {destination, LoadBig<uint16_t>(packet.subspan(header + 2))}};
    if (!flows_.contains(key)) fresh = key;
    if (FlowFor(key) == nullptr) return;
  } else if (packet[9] == IP_PROTO_TCP && header >= 20 && packet.size() >= header + 14 &&
             (packet[header + 13] & (TCP_SYN | TCP_ACK)) == TCP_SYN) {
    ListenOn(LoadBig<uint16_t>(packet.subspan(header + 2)));
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  delivered_ = false;
  if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
  // A flow whose first packet lwIP refused (a wrong checksum or length) is not kept.
  if (fresh && !delivered_) flows_.erase(*fresh);
}

bool Stack::IsFragment(Bytes packet) {
  constexpr uint16_t kMoreFragments = 0x2000, kOffset = 0x1FFF;
  return packet.size() >= 20 && (packet[0] >> 4) == 4 &&
         (LoadBig<uint16_t>(packet.subspan(6)) & (kMoreFragments | kOffset)) != 0;
}

std::optional<ByteVector> Stack::Reassemble(Bytes fragment) {
  if (!IsFragment(fragment)) return std::nullopt;
  const size_t header = size_t{fragment[0] & 0x0Fu} * 4;
  const size_t total = LoadBig<uint16_t>(fragment.subspan(2));
  if (header < 20 || total <= header || total > fragment.size()) return std::nullopt;
  const size_t offset = size_t{LoadBig<uint16_t>(fragment.subspan(6)) & 0x1FFFu} * 8;
  if (offset + (total - header) > kLargestReassembled) return std::nullopt;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
  if (p == nullptr) return std::nullopt;
  pbuf_take(p, fragment.data(), static_cast<u16_t>(total));
  // lwIP keeps the fragment, or frees it when it refuses it.
  pbuf* whole = ip4_reass(p);
  if (whole == nullptr) return std::nullopt;
  ByteVector packet(whole->tot_len);
  pbuf_copy_partial(whole, packet.data(), whole->tot_len, 0);
  pbuf_free(whole);
  return packet;
}

void Stack::Reply(const UdpKey& key, Bytes datagram) {
  udp_pcb* pcb = FlowFor(key);
  if (pcb == nullptr || datagram.size() > 0xFFFF - 28) return;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
  const ip_addr_t source = ToLwip(key.destination.addr);
  const ip_addr_t to = ToLwip(key.source.addr);
  udp_sendto_if_src(pcb, p, &to, key.source.port, netif_.get(), &source);
  pbuf_free(p);
}

void Stack::Forget(const UdpKey& key) { flows_.erase(key); }

void Stack::Tick() { sys_check_timeouts(); }

}  // namespace brindlex::stack
