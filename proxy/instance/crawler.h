#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "proxy/tls/channel.h"
#include "proxy/tls/record.h"

struct nghttp2_session;

namespace brindlex::proxy {

// A range "a" or "a-b" of the spider path's query, drawn anew at each use; 0 when absent.
struct SpiderRange {
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t Draw() const;
};

// The spider path and its ranges: the padding cookie's length (p), the parallel crawlers (c),
// the requests of each (t), the pause between them in milliseconds (i), and the wait before the
// connection that met the site fails (r).
struct Spider {
  std::string path = "/";
  SpiderRange padding, crawlers, requests, interval, wait;
};
Spider ParseSpider(std::string_view spider_x);

// Browses a real site that answered in the node's place, over the TLS connection that met it, as
// the browser that the hello imitates would: HTTP/2 requests of the spider path, then of links
// found on the site's pages, with the browser's navigation headers. Nothing of the user goes to
// the site. Lives on the loop until the site or its time limit ends the connection.
class Crawler : public std::enable_shared_from_this<Crawler> {
 public:
  Crawler(asio::ip::tcp::socket socket, tls::Channel channel, std::string server_name,
          Spider spider, Logger log);
  Crawler(const Crawler&) = delete;
  Crawler& operator=(const Crawler&) = delete;
  ~Crawler();

  // `first` goes before anything of the crawler's (the handshake's last flight), and `pending`
  // is what the site sent past its Finished.
  void Start(ByteVector first, Bytes pending);

  // The longest a crawl lasts.
  static constexpr auto kLimit = std::chrono::seconds(30);

 private:
  friend struct CrawlerCallbacks;
  struct Page {
    std::string path;
    ByteVector body;
    bool compressed = false;
    int crawler = -1;  // -1 for the first request
  };

  void Request(const std::string& path, int crawler);
  void Next(int crawler);
  void Closed(int32_t stream);
  void Flush();
  void Read();
  void Take(Bytes in);
  void End();
  std::string RandomPath() const;

  asio::ip::tcp::socket socket_;
  tls::Channel channel_;
  tls::RecordReader records_;
  std::string server_name_;
  Spider spider_;
  Logger log_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Page> pages_;
  std::vector<int> left_;  // requests still to make, per crawler
  std::vector<std::unique_ptr<asio::steady_timer>> pauses_;
  asio::steady_timer limit_;
  std::string referer_;
  std::array<uint8_t, tls::kMaxCiphertext + tls::kRecordHeaderSize> buffer_{};
  ByteVector out_;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace brindlex::proxy
