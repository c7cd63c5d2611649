#include "base/http/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <vector>

#include "base/cleanup.h"
#include "base/crypto/openssl.h"

namespace brindlex::http {
namespace {

// libcurl shortens a wait by itself whenever it has something to do sooner.
constexpr Duration kLongestWait = 1s;

// Stands for every host, so that libcurl resolves nothing. It is never dialed: the socket that
// libcurl is given is connected already.
constexpr const char* kPlaceholderTarget = "::127.0.0.1:";

using StringList = crypto::Owned<curl_slist, curl_slist_free_all>;

void Add(StringList& list, const std::string& text) {
  list.reset(curl_slist_append(list.release(), text.c_str()));
  CHECK(list != nullptr);
}

Result<std::vector<crypto::Certificate>> ChainOf(X509_STORE_CTX* presented) {
  std::vector<crypto::Certificate> chain;
  const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(presented);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    const X509* native = sk_X509_value(sent, i);
    ByteVector der(static_cast<size_t>(std::max(i2d_X509(native, nullptr), 0)));
    uint8_t* cursor = der.data();
    if (!der.empty()) i2d_X509(native, &cursor);

    std::optional<crypto::Certificate> certificate = crypto::Certificate::FromDer(der);
    if (!certificate) return Error("unreadable certificate");
    chain.push_back(*std::move(certificate));
  }
  return chain;
}

}  // namespace

// One exchange as libcurl sees it. All its callbacks run inside Run.
class Connection::Transfer {
 public:
  Transfer(Connection& connection, const Context& ctx, const Url& url, const Request& request)
      : connection_(connection),
        options_(connection.options_),
        url_(url),
        request_(request),
        ctx_(ctx) {
    CHECK(easy_ != nullptr);
    ConfigureConnection();
    ConfigureRequest();
  }

  Result<Response> Run() {
    CURLM* multi = connection_.poller_.multi();
    CHECK(curl_multi_add_handle(multi, easy_.get()) == CURLM_OK);
    const Cleanup remove([&] { curl_multi_remove_handle(multi, easy_.get()); });

    while (!ctx_.Done()) {
      int count = 0;
      if (const CURLMcode code = curl_multi_perform(multi, &count); code != CURLM_OK) {
        return Error(curl_multi_strerror(code));
      }
      if (const CURLMsg* done = curl_multi_info_read(multi, &count)) {
        return Finish(done->data.result);
      }
      connection_.poller_.Wait(ctx_, kLongestWait);
    }
    for (const Error& limit : {kErrHandshakeTimeout, kErrReadTimeout}) {
      if (ctx_.Cause().Is(limit)) return ctx_.Cause();
    }
    return ctx_.Err();
  }

  bool Trusts(X509_STORE_CTX* presented) {
    const auto chain = ChainOf(presented);
    const Result<> verdict =
        chain ? options_.check_certificate(*chain, url_.host) : Result<>(chain.error());
    if (!verdict) failure_ = kErrCertificate.Because(verdict.error());
    return verdict.has_value();
  }

 private:
  template <typename Value>
  void Set(CURLoption option, Value value) {
    CHECK(curl_easy_setopt(easy_.get(), option, value) == CURLE_OK);
  }

  void ConfigureConnection() {
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_ERRORBUFFER, error_text_.data());
    Set(CURLOPT_PROXY, "");
    Set(CURLOPT_HTTP_VERSION, options_.http2 ? 0L + CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);

    Add(targets_, kPlaceholderTarget);
    Set(CURLOPT_CONNECT_TO, targets_.get());
    Set(CURLOPT_OPENSOCKETFUNCTION, &Dial);
    Set(CURLOPT_OPENSOCKETDATA, this);
    Set(CURLOPT_SOCKOPTFUNCTION, &ReportConnected);
    Set(CURLOPT_PREREQFUNCTION, &Established);
    Set(CURLOPT_PREREQDATA, this);

    // ConfigureTls puts the client's check in the place of libcurl's. A resumed session would
    // bypass it.
    Set(CURLOPT_SSL_VERIFYPEER, 0L);
    Set(CURLOPT_SSL_VERIFYHOST, 0L);
    Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    Set(CURLOPT_SSLVERSION, 0L + CURL_SSLVERSION_TLSv1_2);
    Set(CURLOPT_SSL_CTX_FUNCTION, &ConfigureTls);
    Set(CURLOPT_SSL_CTX_DATA, &connection_);
  }

  void ConfigureRequest() {
    Set(CURLOPT_URL, request_.url.c_str());
    Set(CURLOPT_PATH_AS_IS, 1L);
    Set(CURLOPT_ACCEPT_ENCODING, "gzip");
    Set(CURLOPT_WRITEFUNCTION, &Receive);
    Set(CURLOPT_WRITEDATA, this);
    Set(CURLOPT_HEADERFUNCTION, &ReceiveHeader);
    Set(CURLOPT_HEADERDATA, this);

    // A POST states its length even when there is no body.
    if (request_.body || request_.method == "POST") {
      Set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body ? request_.body->size() : 0));
      Set(CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "");
    }
    Set(CURLOPT_NOBODY, request_.method == "HEAD" ? 1L : 0L);
    Set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());

    // "name;" is how libcurl spells an empty header, and "name:" drops one of its own.
    for (const auto& [name, value] : request_.headers) {
      Add(headers_, value.empty() ? name + ";" : name + ": " + value);
    }
    Add(headers_, "Content-Type:");
    Add(headers_, "Expect:");
    if (options_.max_idle_connections == 0) Add(headers_, "Connection: close");
    Set(CURLOPT_HTTPHEADER, headers_.get());
  }

  Result<Response> Finish(CURLcode code) {
    if (code != CURLE_OK && !response_.truncated) {
      if (failure_) return *failure_;
      return Error(error_text_[0] != '\0' ? error_text_.data() : curl_easy_strerror(code));
    }

    long status = 0;  // NOLINT(google-runtime-int)
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);

    const char* location = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
    if (location) response_.location = location;
    return std::move(response_);
  }

  static curl_socket_t Dial(void* self, curlsocktype /*purpose*/, curl_sockaddr* /*placeholder*/) {
    auto& transfer = *static_cast<Transfer*>(self);
    Result<Socket> socket = transfer.options_.dial(transfer.ctx_, "tcp", transfer.url_.HostPort());
    if (!socket) {
      transfer.failure_ = socket.error();
      return CURL_SOCKET_BAD;
    }
    transfer.handshake_limit_.Start(transfer.options_.handshake_timeout);
    return static_cast<curl_socket_t>(socket->Release());
  }

  static int ReportConnected(void* /*self*/, curl_socket_t /*socket*/, curlsocktype /*purpose*/) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  static int Established(void* self, char* /*peer*/, char* /*local*/, int /*peer_port*/,
                         int /*local_port*/) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.handshake_limit_.Stop();
    transfer.StartReadLimit();
    if (transfer.request_.on_connection) transfer.request_.on_connection();

    // A caller that gave up before it heard of the connection counts on nothing being sent.
    if (!transfer.ctx_.Done()) return CURL_PREREQFUNC_OK;
    transfer.failure_ = transfer.ctx_.Err();
    return CURL_PREREQFUNC_ABORT;
  }

  static size_t ReceiveHeader(char* /*data*/, size_t /*one*/, size_t size, void* self) {
    static_cast<Transfer*>(self)->Heard();
    return size;
  }

  static size_t Receive(char* data, size_t /*one*/, size_t size, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.Heard();
    Response& response = transfer.response_;
    const size_t room = transfer.request_.max_body_size - response.body.size();
    response.body.append(data, std::min(size, room));
    if (size <= room) return size;

    response.truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }

  // The wait for the answer begins once the connection is ready, as the request goes out then.
  void StartReadLimit() {
    if (options_.read_timeout <= 0s) return;
    Heard();
    read_limit_.Start(options_.read_timeout);
  }

  // Rather than set the timer again for every piece of the answer, its expiry looks back at when
  // the last piece came.
  void Heard() { last_heard_ = options_.clock->Now(); }

  void ReadLimitExpired() {
    const Instant due = last_heard_.load() + options_.read_timeout;
    if (options_.clock->Now() < due) {
      read_limit_.StartAt(due);
      return;
    }
    ctx_.Cancel(kErrReadTimeout.Reword(
        fmt::format("the server sent nothing for {}", FormatDuration(options_.read_timeout))));
  }

  Connection& connection_;
  const ClientOptions& options_;
  const Url& url_;
  const Request& request_;

  const CancelContext ctx_;
  Timer handshake_limit_{*options_.clock, [this] { ctx_.Cancel(kErrHandshakeTimeout); }};
  std::atomic<Instant> last_heard_{};
  Timer read_limit_{*options_.clock, [this] { ReadLimitExpired(); }};

  Response response_;
  std::optional<Error> failure_;  // why a callback stopped the transfer
  std::array<char, CURL_ERROR_SIZE> error_text_{};

  StringList targets_;
  StringList headers_;
  const crypto::Owned<CURL, curl_easy_cleanup> easy_{curl_easy_init()};
};

Connection::Connection(const ClientOptions& options) : options_(options) {
  curl_multi_setopt(poller_.multi(), CURLMOPT_MAXCONNECTS, 1L);
}

Result<Response> Connection::Exchange(const Context& ctx, const Url& url, const Request& request) {
  Transfer transfer(*this, ctx, url, request);
  transfer_ = &transfer;
  const Cleanup forget([this] { transfer_ = nullptr; });
  return transfer.Run();
}

CURLcode Connection::ConfigureTls(CURL* /*easy*/, void* tls, void* self) {
  auto* settings = static_cast<SSL_CTX*>(tls);
  SSL_CTX_set_options(settings, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(settings, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(settings, &CheckCertificate, self);

  // libcurl would write the secrets to whatever file the environment names.
  SSL_CTX_set_keylog_callback(settings, nullptr);
  return CURLE_OK;
}

int Connection::CheckCertificate(X509_STORE_CTX* presented, void* self) {
  Transfer* transfer = static_cast<Connection*>(self)->transfer_;
  if (transfer && transfer->Trusts(presented)) return 1;

  X509_STORE_CTX_set_error(presented, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace brindlex::http
