#include "proxy/instance/testing/app_host.h"

#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>

#include "proxy/stack/stack.h"

namespace brindlex::proxy::testing {
namespace {

ip_addr_t ToLwip(const IpAddr& addr) {
  ip_addr_t out;
  uint32_t value = 0;
  std::copy_n(addr.bytes().begin(), 4, reinterpret_cast<uint8_t*>(&value));
  ip_addr_set_ip4_u32_val(out, value);
  return out;
}

template <typename T>
T OnLoop(std::function<T()> work) {
  std::promise<T> done;
  asio::post(Loop::Get().io(), [&] { done.set_value(work()); });
  return done.get_future().get();
}

struct TcpClient {
  tcp_pcb* pcb = nullptr;
  ByteVector data;
  size_t sent = 0;
  size_t read_step = 0;
  bool end = true;
  std::deque<pbuf*> held;
  size_t held_at = 0;
  bool finished = false;
  bool done = false;
  AppHost::Transfer result;
  std::promise<AppHost::Transfer> promise;
  asio::steady_timer timer{Loop::Get().io()};

  void End(bool reset) {
    if (done) return;
    done = true;
    result.reset = reset;
    timer.cancel();
    for (pbuf* p : held) pbuf_free(p);
    held.clear();
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      pcb = nullptr;
    }
    // The last handler lets go of the client, and only then tells the test: one that ends at once
    // leaves nothing behind.
    asio::post(Loop::Get().io(), [this] {
      std::promise<AppHost::Transfer> told = std::move(promise);
      AppHost::Transfer transfer = std::move(result);
      delete this;  // NOLINT(cppcoreguidelines-owning-memory)
      told.set_value(std::move(transfer));
    });
  }

  void Pump() {
    while (pcb != nullptr && sent < data.size() && tcp_sndbuf(pcb) > 0 &&
           tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN / 2) {
      const size_t size = std::min<size_t>({data.size() - sent, tcp_sndbuf(pcb), 16384});
      if (tcp_write(pcb, data.data() + sent, static_cast<u16_t>(size), TCP_WRITE_FLAG_COPY) !=
          ERR_OK) {
        break;
      }
      sent += size;
    }
    if (pcb == nullptr) return;
    if (sent == data.size() && end) tcp_shutdown(pcb, 0, 1);
    tcp_output(pcb);
  }

  void Drain() {
    size_t budget = read_step == 0 ? SIZE_MAX : read_step;
    size_t taken = 0;
    while (!held.empty() && budget > 0) {
      pbuf* first = held.front();
      const size_t size = std::min<size_t>(budget, first->tot_len - held_at);
      const size_t at = result.received.size();
      result.received.resize(at + size);
      pbuf_copy_partial(first, result.received.data() + at, static_cast<u16_t>(size),
                        static_cast<u16_t>(held_at));
      held_at += size;
      budget -= size;
      taken += size;
      if (held_at == first->tot_len) {
        pbuf_free(first);
        held.pop_front();
        held_at = 0;
      }
    }
    for (size_t opened = 0; pcb != nullptr && opened < taken;) {
      const size_t step = std::min<size_t>(taken - opened, 0xFFFF);
      tcp_recved(pcb, static_cast<u16_t>(step));
      opened += step;
    }
    if (finished && held.empty()) return End(false);
    if (read_step != 0 && !held.empty()) {
      timer.expires_after(std::chrono::milliseconds(1));
      timer.async_wait([this](const asio::error_code& error) {
        if (!error && !done) Drain();
      });
    }
  }
};

}  // namespace

AppHost::AppHost(tun::FakeDriver& driver) : driver_(driver), netif_(std::make_unique<netif>()) {
  OnLoop<bool>([this] {
    const ip4_addr_t address = *ip_2_ip4(&static_cast<const ip_addr_t&>(ToLwip(kHostAddress)));
    const ip4_addr_t mask = {PP_HTONL(0xFFFFFFFCUL)};
    const ip4_addr_t any = {0};
    netif_add(
        netif_.get(), &address, &mask, &any, this,
        [](netif* interface) -> err_t {
          interface->output = [](netif* interface, pbuf* p, const ip4_addr_t*) -> err_t {
            auto* host = static_cast<AppHost*>(interface->state);
            ByteVector packet(p->tot_len);
            pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
            host->outgoing_.TrySend(std::move(packet));
            return ERR_OK;
          };
          return ERR_OK;
        },
        ip4_input);
    netif_->mtu = 1500;
    netif_set_default(netif_.get());
    netif_set_up(netif_.get());
    netif_set_link_up(netif_.get());
    Loop::Get().AttachStack();
    return true;
  });
  injector_ = std::jthread([this] {
    while (std::optional<ByteVector> packet = outgoing_.Receive())
      driver_.Inject(*std::move(packet));
  });
  forwarder_ = std::jthread([this] {
    while (std::optional<ByteVector> packet = driver_.sent().Receive()) {
      asio::post(Loop::Get().io(), [this, packet = *std::move(packet)] {
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
      });
    }
  });
}

AppHost::~AppHost() {
  driver_.sent().Close();
  forwarder_.join();
  outgoing_.Close();
  injector_.join();
  OnLoop<bool>([this] {
    netif_remove(netif_.get());
    Loop::Get().DetachStack();
    return true;
  });
}

std::future<AppHost::Transfer> AppHost::Connect(AddrPort to, ByteVector data, size_t read_step,
                                                bool end) {
  auto* client = new TcpClient;  // NOLINT(cppcoreguidelines-owning-memory): ends itself
  client->data = std::move(data);
  client->read_step = read_step;
  client->end = end;
  std::future<Transfer> result = client->promise.get_future();
  asio::post(Loop::Get().io(), [this, client, to] {
    client->pcb = tcp_new();
    tcp_bind_netif(client->pcb, netif_.get());
    tcp_arg(client->pcb, client);
    tcp_recv(client->pcb, [](void* arg, tcp_pcb*, pbuf* p, err_t) -> err_t {
      auto* client = static_cast<TcpClient*>(arg);
      if (p == nullptr) {
        client->finished = true;
      } else {
        client->held.push_back(p);
      }
      if (client->read_step == 0 || client->held.size() == 1 || p == nullptr) client->Drain();
      return ERR_OK;
    });
    tcp_sent(client->pcb, [](void* arg, tcp_pcb*, u16_t) -> err_t {
      static_cast<TcpClient*>(arg)->Pump();
      return ERR_OK;
    });
    tcp_err(client->pcb, [](void* arg, err_t) {
      auto* client = static_cast<TcpClient*>(arg);
      client->pcb = nullptr;
      client->End(true);
    });
    const ip_addr_t address = ToLwip(to.addr);
    tcp_connect(client->pcb, &address, to.port, [](void* arg, tcp_pcb*, err_t) -> err_t {
      static_cast<TcpClient*>(arg)->Pump();
      return ERR_OK;
    });
  });
  return result;
}

std::future<ByteVector> AppHost::Exchange(AddrPort to, ByteVector datagram, uint16_t source_port) {
  struct Waiter {
    udp_pcb* pcb = nullptr;
    std::promise<ByteVector> promise;
  };
  auto waiter = std::make_shared<Waiter>();
  std::future<ByteVector> result = waiter->promise.get_future();
  asio::post(Loop::Get().io(), [this, waiter, to, datagram = std::move(datagram), source_port] {
    waiter->pcb = udp_new();
    udp_bind_netif(waiter->pcb, netif_.get());
    const ip_addr_t local = ToLwip(kHostAddress);
    udp_bind(waiter->pcb, &local, source_port);
    udp_recv(
        waiter->pcb,
        [](void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t*, u16_t) {
          auto* waiter = static_cast<Waiter*>(arg);
          ByteVector data(p->tot_len);
          pbuf_copy_partial(p, data.data(), p->tot_len, 0);
          pbuf_free(p);
          udp_remove(pcb);
          waiter->promise.set_value(std::move(data));
        },
        waiter.get());
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    const ip_addr_t address = ToLwip(to.addr);
    udp_sendto(waiter->pcb, p, &address, to.port);
    pbuf_free(p);
    // The waiter lives until its answer; a test that gets none ends the process anyway.
    static std::vector<std::shared_ptr<Waiter>> kept;
    kept.push_back(waiter);
  });
  return result;
}

void AppHost::Send(AddrPort to, ByteVector datagram, uint16_t source_port) {
  asio::post(Loop::Get().io(), [this, to, datagram = std::move(datagram), source_port] {
    udp_pcb* pcb = udp_new();
    udp_bind_netif(pcb, netif_.get());
    const ip_addr_t local = ToLwip(kHostAddress);
    udp_bind(pcb, &local, source_port);
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    const ip_addr_t address = ToLwip(to.addr);
    udp_sendto(pcb, p, &address, to.port);
    pbuf_free(p);
    udp_remove(pcb);
  });
}

}  // namespace brindlex::proxy::testing
