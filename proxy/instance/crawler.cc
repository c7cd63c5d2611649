#include "proxy/instance/crawler.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <asio/write.hpp>
#include <regex>

#include "base/random.h"
#include "base/text.h"

namespace brindlex::proxy {
namespace {

constexpr size_t kLinksPerSite = 100;
constexpr size_t kBodyLimit = 1 << 20;

// The links found on each site, kept for the life of the process. The loop alone uses them.
std::map<std::string, std::vector<std::string>>& SiteLinks() {
  static std::map<std::string, std::vector<std::string>> links;
  return links;
}

SpiderRange ParseRange(std::string_view text) {
  const size_t dash = text.find('-');
  const auto from = ParseInt<uint32_t>(text.substr(0, dash));
  const auto to = dash == std::string_view::npos ? from : ParseInt<uint32_t>(text.substr(dash + 1));
  if (!from || !to || *to < *from) return {};
  return {*from, *to};
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

uint32_t SpiderRange::Draw() const {
  if (to <= from) return from;
  return from + static_cast<uint32_t>(RandomBelow(uint64_t{to} - from + 1));
}

Spider ParseSpider(std::string_view spider_x) {
  Spider spider;
  const size_t query = spider_x.find('?');
  spider.path = std::string(spider_x.substr(0, query));
  if (spider.path.empty() || spider.path[0] != '/') spider.path = "/" + spider.path;
  if (query == std::string_view::npos) return spider;
  std::string_view rest = spider_x.substr(query + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    const SpiderRange range = ParseRange(pair.substr(eq + 1));
    if (key == "p") spider.padding = range;
    if (key == "c") spider.crawlers = range;
    if (key == "t") spider.requests = range;
    if (key == "i") spider.interval = range;
    if (key == "r") spider.wait = range;
  }
  return spider;
}

struct CrawlerCallbacks {
  static int Chunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t size,
                   void* user) {
    auto* crawler = static_cast<Crawler*>(user);
    auto page = crawler->pages_.find(stream);
    if (page != crawler->pages_.end() && page->second.body.size() < kBodyLimit) {
      Append(page->second.body, Bytes(data, size));
    }
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                    void* user) {
    auto* crawler = static_cast<Crawler*>(user);
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    auto page = crawler->pages_.find(frame->hd.stream_id);
    if (page != crawler->pages_.end() && key == "content-encoding" && value_size > 0 &&
        std::string_view(reinterpret_cast<const char*>(value), value_size) != "identity") {
      page->second.compressed = true;
    }
    return 0;
  }

  static int Close(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    static_cast<Crawler*>(user)->Closed(stream);
    return 0;
  }
};

Crawler::Crawler(asio::ip::tcp::socket socket, tls::Channel channel, std::string server_name,
                 Spider spider, Logger log)
    : socket_(std::move(socket)),
      channel_(std::move(channel)),
      server_name_(std::move(server_name)),
      spider_(std::move(spider)),
      log_(std::move(log)),
      limit_(socket_.get_executor()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  CHECK(nghttp2_session_callbacks_new(&callbacks) == 0);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, CrawlerCallbacks::Chunk);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, CrawlerCallbacks::Header);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, CrawlerCallbacks::Close);
  CHECK(nghttp2_session_client_new(&session_, callbacks, this) == 0);
  nghttp2_session_callbacks_del(callbacks);
}

Crawler::~Crawler() { nghttp2_session_del(session_); }

void Crawler::Start(ByteVector first, Bytes pending) {
  out_ = std::move(first);
  limit_.expires_after(kLimit);
  limit_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->End();
  });
  // The browser's settings: a large window, and no pushes.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 6291456},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 262144},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 15728640);
  Request(spider_.path, -1);
  if (!pending.empty()) Take(pending);
  Flush();
  Read();
}

void Crawler::Request(const std::string& path, int crawler) {
  const std::string padding(spider_.padding.Draw(), '0');
  const std::string cookie = "padding=" + padding;
  std::vector<nghttp2_nv> headers = {
      Header(":method", "GET"),
      Header(":authority", server_name_),
      Header(":scheme", "https"),
      Header(":path", path),
      Header("sec-ch-ua", R"("Chromium";v="131", "Not_A Brand";v="24")"),
      Header("sec-ch-ua-mobile", "?0"),
      Header("sec-ch-ua-platform", R"("Linux")"),
      Header("upgrade-insecure-requests", "1"),
      Header("user-agent",
             "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/131.0.0.0 Safari/537.36"),
      Header("accept",
             "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
             "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"),
      Header("sec-fetch-site", referer_.empty() ? "none" : "same-origin"),
      Header("sec-fetch-mode", "navigate"),
      Header("sec-fetch-user", "?1"),
      Header("sec-fetch-dest", "document"),
  };
  if (!referer_.empty()) headers.push_back(Header("referer", referer_));
  headers.push_back(Header("accept-encoding", "gzip, deflate, br, zstd"));
  headers.push_back(Header("accept-language", "en-US,en;q=0.9"));
  headers.push_back(Header("cookie", cookie));
  const int32_t stream =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
  if (stream < 0) return End();
  pages_[stream] = {.path = path, .crawler = crawler};
  referer_ = "https://" + server_name_ + path;
}

std::string Crawler::RandomPath() const {
  const auto found = SiteLinks().find(server_name_);
  if (found == SiteLinks().end() || found->second.empty()) return spider_.path;
  return found->second[RandomBelow(found->second.size())];
}

void Crawler::Closed(int32_t stream) {
  auto found = pages_.find(stream);
  if (found == pages_.end()) return;
  Page page = std::move(found->second);
  pages_.erase(found);
  if (!page.compressed) {
    static const std::regex kLink(R"re(href="([^"]+)")re");
    const std::string body(page.body.begin(), page.body.end());
    const std::string origin = "https://" + server_name_;
    std::vector<std::string>& links = SiteLinks()[server_name_];
    for (auto match = std::sregex_iterator(body.begin(), body.end(), kLink);
         match != std::sregex_iterator() && links.size() < kLinksPerSite; ++match) {
      std::string link = (*match)[1];
      if (link.starts_with(origin + "/")) link = link.substr(origin.size());
      if (!link.starts_with("/") || link.starts_with("//")) continue;
      if (std::ranges::find(links, link) == links.end()) links.push_back(link);
    }
  }
  if (page.crawler < 0) {
    // The first page is in: the parallel crawlers begin.
    const uint32_t crawlers = spider_.crawlers.Draw();
    for (uint32_t i = 0; i < crawlers; ++i) {
      left_.push_back(static_cast<int>(spider_.requests.Draw()));
      pauses_.push_back(std::make_unique<asio::steady_timer>(socket_.get_executor()));
      Next(static_cast<int>(i));
    }
  } else {
    auto& pause = *pauses_[page.crawler];
    pause.expires_after(std::chrono::milliseconds(spider_.interval.Draw()));
    pause.async_wait([weak = weak_from_this(), crawler = page.crawler](const asio::error_code& e) {
      if (auto self = weak.lock(); self && !e) self->Next(crawler);
    });
  }
  if (pages_.empty() && std::ranges::all_of(left_, [](int left) { return left <= 0; })) End();
}

void Crawler::Next(int crawler) {
  if (ended_) return;
  if (left_[crawler]-- <= 0) {
    if (pages_.empty() && std::ranges::all_of(left_, [](int left) { return left <= 0; })) End();
    return;
  }
  Request(RandomPath(), crawler);
  Flush();
}

void Crawler::Flush() {
  if (ended_) return;
  for (;;) {
    const uint8_t* data = nullptr;
    const nghttp2_ssize size = nghttp2_session_mem_send2(session_, &data);
    if (size < 0) return End();
    if (size == 0) break;
    Append(out_, channel_.Seal(Bytes(data, static_cast<size_t>(size))));
  }
  if (writing_ || out_.empty()) return;
  writing_ = true;
  auto bytes = std::make_shared<ByteVector>(std::exchange(out_, {}));
  asio::async_write(socket_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](const asio::error_code& error, size_t) {
                      self->writing_ = false;
                      if (error) return self->End();
                      self->Flush();
                    });
}

void Crawler::Read() {
  if (ended_) return;
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const asio::error_code& error, size_t n) {
                            if (error || self->ended_) return self->End();
                            self->Take(Bytes(self->buffer_).first(n));
                            self->Flush();
                            self->Read();
                          });
}

void Crawler::Take(Bytes in) {
  records_.Feed(in);
  for (;;) {
    Result<std::optional<tls::Record>> record = records_.Next();
    if (!record) return End();
    if (!*record) return;
    tls::Channel::Opened opened;
    if (!channel_.Open(**record, opened)) return End();
    Append(out_, opened.reply);
    if (opened.closed) return End();
    if (nghttp2_session_mem_recv2(session_, opened.data.data(), opened.data.size()) < 0) {
      return End();
    }
  }
}

void Crawler::End() {
  if (ended_) return;
  ended_ = true;
  limit_.cancel();
  for (auto& pause : pauses_) pause->cancel();
  asio::error_code ignored;
  socket_.close(ignored);
  log_.Debug("engine: the crawl of a real site ended", "site", server_name_);
}

}  // namespace brindlex::proxy
