/*
 * Talks to one node's session API over HTTPS, to log in, keep a session alive and log out.
 * NewClient checks the options, works out the address to dial and the TLS name for the URL, and
 * builds a transport that joins the two. Requests then go through Call, which sets headers, time
 * limit and grace, and turns a failure into a NodeError or kErrCanceled. The client keeps no
 * session: the caller passes the token each time.
 */
#include "desktop/service/internal/session/client.h"

#include <algorithm>

#include "base/http/url.h"
#include "base/ip.h"
#include "base/text.h"
#include "desktop/service/internal/session/grace.h"
#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/session/trust.h"

namespace brindlex::session {
namespace {

constexpr uint16_t kHttpsPort = 443;
// 1 MiB, the most that Call accepts as an answer's body.
constexpr size_t kMaxAnswerSize = size_t{1} << 20;

constexpr Duration kRequestTimeout = 20s;
constexpr Duration kLogoutTimeout = 3s;
constexpr Duration kLoginGrace = 1s;

struct ErrorBody {
  std::string error;
  std::string message;

  void Describe(json::Fields& field) {
    field("error", error);
    field("message", message);
  }
};

Error Invalid(std::string message) {
  return Failure(Kind::kInvalidConfiguration, std::move(message));
}

Kind KindOfStatus(int status) {
  switch (status) {
    case 400:
      return Kind::kRequestRefused;
    case 401:
      return Kind::kLoginRejected;
    case 409:
      return Kind::kKeyInUse;
    case 429:
      return Kind::kTooManyLogins;
    case 503:
      return Kind::kNodeNotAvailable;
    default:
      // A 403 or a 500 ends up here; Refusal keeps the status itself beside the kind.
      return Kind::kNodeError;
  }
}

Error Refusal(const http::Response& response) {
  ErrorBody body;
  // The body may be something other than JSON. That is no failure of its own, as the status alone
  // decides the kind.
  json::UnmarshalInto(response.body, body).IgnoreError();
  return NodeError{KindOfStatus(response.status), response.status, body.error, body.message}
      .ToError();
}

Error Classify(const Error& error, const Context& ctx) {
  if (error.Is(http::kErrCertificate)) return Failure(Kind::kCertificateNotTrusted);
  // Asked before kErrCanceled, because a request cut off by its time limit may be reported as
  // canceled; the context's cause tells the two apart. A deadline of the caller's counts as a
  // timeout as well.
  if (error.Is(kErrDeadlineExceeded) || (ctx.Done() && ctx.Cause().Is(kErrDeadlineExceeded))) {
    return Failure(Kind::kTimedOut);
  }
  // Passed on bare and not as a NodeError, so KindOf finds no kind in it.
  if (error.Is(kErrCanceled)) return kErrCanceled;
  if (error.Is(http::kErrHandshakeTimeout)) return Failure(Kind::kTimedOut);
  return Failure(Kind::kNodeNotReached, error.text());
}

// Whether `text` is a host name or an address, and so cannot change what a URL around it means.
bool IsHost(std::string_view text) {
  // The colon is let in for IPv6 addresses. Characters such as "/", "@", "?" and "#" would begin
  // another part of the URL and are refused.
  return std::ranges::all_of(text, [](char c) {
    return IsLetter(c) || IsDigit(c) || Contains("-._:", {&c, 1});
  });
}

class Client final : public Api {
 public:
  Client(const ClientOptions& options, std::string target, std::string url,
         std::shared_ptr<http::Transport> http)
      : username_(options.username),
        target_(std::move(target)),
        url_(std::move(url)),
        http_(std::move(http)),
        clock_(*options.clock) {}

  std::string Target() const override { return target_; }

  void Close() override { http_->CloseIdleConnections(); }

  Result<Session> Login(const Context& ctx, const secret::String& otp, std::string_view public_key,
                        const std::optional<PQOffer>& offer) override {
    ASSIGN_OR_RETURN(json::Value body, LoginBody(otp));
    // Checked here, so that a malformed key fails before the node is contacted.
    if (!IsKey(public_key)) return Invalid("public key must be base64 of 32 bytes");

    body.Set("publicKey", public_key);
    // Without an offer the field is left out, not sent as null.
    if (offer) body.Set("pq", json::Encode(*offer));
    return SendLogin<Session>(ctx, body);
  }

  Result<VLESSSession> LoginVLESS(const Context& ctx, const secret::String& otp,
                                  const secret::String& id) override {
    ASSIGN_OR_RETURN(json::Value body, LoginBody(otp));
    body.Set("id", id.Reveal());
    return SendLogin<VLESSSession>(ctx, body);
  }

  Result<> Keepalive(const Context& ctx, const secret::String& token) override {
    // Slashes at the end are dropped first, so paths "/session" and "/session/" both give
    // "/session/keepalive".
    const std::string url = url_.substr(0, url_.find_last_not_of('/') + 1) + "/keepalive";
    RETURN_IF_ERROR(Call(ctx, {.method = "POST", .url = url}, token, kRequestTimeout));
    return {};
  }

  Result<> Logout(const Context& ctx, const secret::String& token) override {
    // Sent to the session URL itself; the bearer token alone says which session to end.
    RETURN_IF_ERROR(Call(ctx, {.method = "DELETE", .url = url_}, token, kLogoutTimeout));
    return {};
  }

 private:
  Result<json::Value> LoginBody(const secret::String& otp) const {
    if (otp.empty()) return Invalid("empty one-time password");
    return json::Value(json::Object{{"username", username_}, {"password", otp.Reveal()}});
  }

  template <typename Answer>
  Result<Answer> SendLogin(const Context& ctx, const json::Value& body) {
    const http::Request request{.method = "POST", .url = url_, .body = json::Write(body)};
    // The token is empty because there is no session yet, so no Authorization header is sent. Only
    // logins have a grace: giving up on one that the node has received could leave a session there
    // whose token nobody knows.
    ASSIGN_OR_RETURN(const std::string text, Call(ctx, request, {}, kRequestTimeout, kLoginGrace));

    Result<Answer> answer = json::Unmarshal<Answer>(text);
    if (!answer) return Failure(Kind::kUnexpectedAnswer, "the answer is not a session");
    // An answer can parse and still be of no use: Keepalive and Logout need the token.
    if (answer->session_token.empty() || answer->expires_at == WallTime()) {
      return Failure(Kind::kUnexpectedAnswer, "session without token or expiry");
    }
    return answer;
  }

  // One exchange. Returns the body of a successful answer.
  Result<std::string> Call(const Context& caller, http::Request request,
                           const secret::String& token, Duration limit, Duration grace = 0s) {
    request.max_body_size = kMaxAnswerSize;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Brindlex-Desktop"}};
    if (request.body) request.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token.Reveal()});

    // If the caller cancels a connected login at 5 seconds, it may run until 6; at 19.5 seconds,
    // only until 20, since `limit` wraps the grace. Before the connection, or with no grace, it
    // ends at once. `patient` must outlive the exchange, as on_connection points to it.
    GraceContext patient(caller, clock_, grace);
    request.on_connection = [&patient] { patient.Connected(); };
    const CancelContext ctx = WithTimeout(patient.context(), clock_, limit);

    Result<http::Response> response = http_->Do(ctx, request);
    // Takes the limited context and not the caller's, which doesn't know that `limit` ran out.
    if (!response) return Classify(response.error(), ctx);
    if (!response->ok()) return Refusal(*response);
    return std::move(response->body);
  }

  const std::string username_;
  const std::string target_;
  const std::string url_;  // with the TLS server name as its host
  const std::shared_ptr<http::Transport> http_;
  Clock& clock_;
};

http::ClientOptions TransportOptions(const ClientOptions& options, const std::string& target,
                                     const Trust& trust) {
  Clock* clock = options.clock;
  // No connection stays idle for a later request, and time limits come from Call, for each
  // request.
  http::ClientOptions transport{
      .timeout = 0s, .max_idle_connections = 0, .http2 = false, .clock = clock};

  const DialFunc dial = options.dial ? options.dial : http::Dialer{.clock = clock};
  // The address that the transport derives from the URL is ignored in favor of `target`. With SNI
  // "front.test" and host "node.test", TLS and the URL name front.test while TCP goes to
  // node.test. The captures are copies, since the transport outlives this function.
  transport.dial = [dial, target](const Context& ctx, std::string_view network, std::string_view) {
    return dial(ctx, network, target);
  };

  if (trust.Pinned()) {
    // Set only for a pinned chain; otherwise the system's roots decide. The time is read at each
    // check, so expiry is judged as of that connection.
    transport.check_certificate = [trust, clock](crypto::Chain chain, std::string_view name) {
      return trust.Verify(chain, name, clock->WallNow());
    };
  }
  return transport;
}

}  // namespace

Result<std::shared_ptr<Api>> NewClient(const ClientOptions& options) {
  const Result<http::Url> url = http::ParseUrl(options.session_url);
  if (!url || url->scheme != "https") return Invalid("sessionUrl must be an https URL");

  const Result<Trust> trust = Trust::Parse(options.full_chain);
  if (!trust) return Invalid(trust.error().text());

  const std::string& server_name = options.sni.empty() ? url->host : options.sni;
  const std::string& host = options.host.empty() ? url->host : options.host;
  // Both may come from the options and not from the parsed URL, so they are checked before they
  // are pasted into an address.
  if (!IsHost(server_name) || !IsHost(host)) return Invalid("session URL");

  const uint16_t port = url->port.value_or(kHttpsPort);
  const std::string target = JoinHostPort(host, port);
  std::string authority = JoinHostPort(server_name, port);
  // The default port is left out: "node.test:443" becomes "node.test", while ":8443" stays. The
  // last colon is the port's, so those within an IPv6 address are kept.
  if (port == kHttpsPort) authority.erase(authority.rfind(':'));

  return std::make_shared<Client>(options, target, "https://" + authority + url->path,
                                  options.new_transport(TransportOptions(options, target, *trust)));
}

}  // namespace brindlex::session
