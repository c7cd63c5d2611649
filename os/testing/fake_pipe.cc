#include "os/testing/fake_pipe.h"

namespace brindlex::os {
namespace {

using Direction = std::shared_ptr<Channel<std::string>>;

class FakeConnection final : public Connection {
 public:
  FakeConnection(Direction in, Direction out, std::string user)
      : in_(std::move(in)), out_(std::move(out)), user_(std::move(user)) {}
  ~FakeConnection() override { Close(); }

  Result<size_t> Read(const Context& ctx, MutableBytes out) override {
    RETURN_IF_ERROR(Usable(ctx));
    if (unread_.empty()) {
      std::optional<std::string> piece = in_->Receive(ctx);
      if (!piece) {
        RETURN_IF_ERROR(Usable(ctx));
        return kErrEndOfStream;
      }
      unread_ = *std::move(piece);
    }

    const size_t size = unread_.copy(reinterpret_cast<char*>(out.data()), out.size());
    unread_.erase(0, size);
    return size;
  }

  Result<> Write(const Context& ctx, Bytes bytes) override {
    RETURN_IF_ERROR(Usable(ctx));
    if (bytes.empty() || out_->Send(ctx, std::string(AsText(bytes)))) return {};
    RETURN_IF_ERROR(Usable(ctx));
    return Error("broken pipe");
  }

  void Close() override {
    closed_.Set();
    in_->Close();
    out_->Close();
  }

  std::string User() const override { return user_; }

 private:
  Result<> Usable(const Context& ctx) const {
    if (closed_.IsSet()) return kErrClosed;
    return ctx.Check();
  }

  const Direction in_;
  const Direction out_;
  const std::string user_;
  std::string unread_;
  Event closed_;
};

}  // namespace

Result<std::unique_ptr<Connection>> FakeListener::Dial(const Context& ctx, std::string user) {
  const auto up = std::make_shared<Channel<std::string>>(1);
  const auto down = std::make_shared<Channel<std::string>>(1);
  const Result<> sent =
      arrivals_.Send(ctx, std::make_unique<FakeConnection>(up, down, std::move(user)));
  if (sent.Is(kErrChannelClosed)) return kErrNotExist;
  RETURN_IF_ERROR(sent);
  return std::make_unique<FakeConnection>(down, up, "");
}

Result<std::unique_ptr<Connection>> FakeListener::Accept() {
  std::optional<std::unique_ptr<Connection>> arrival = arrivals_.Receive();
  if (!arrival) return kErrClosed;
  return *std::move(arrival);
}

}  // namespace brindlex::os
