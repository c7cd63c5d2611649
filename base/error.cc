/*
 * Builds each error as an immutable node that its copies share, so an error's identity is the
 * address of its node. Wrapping, rewording and joining make a new node whose causes are the errors
 * it came from, which forms a tree. Is and Search walk that tree depth first, a node before its
 * causes and the causes in order. Panic stands apart: it reports a message and aborts.
 */
#include "base/error.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace brindlex {
namespace {

// A type of its own, so that a uint32_t attached through With is not taken for a system code.
struct SystemCode {
  uint32_t value;
};

}  // namespace

struct Error::Node {
  std::string text;
  std::any detail;
  std::vector<Error> causes;
};

Error::Error(std::string text) : Error(std::move(text), {}, {}) {}

Error::Error(std::string text, std::any detail, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(detail), std::move(causes)})) {}

Error Error::System(std::string text, uint32_t code) {
  return With(std::move(text), SystemCode{code});
}

Error Error::Join(std::vector<Error> errors) {
  CHECK(!errors.empty());
  std::string text;
  for (const Error& error : errors) {
    // Compares addresses, so an error that is listed twice still gets its line break.
    if (&error != &errors.front()) text += '\n';
    text += error.text();
  }
  return {std::move(text), {}, std::move(errors)};
}

Error Error::Wrap(std::string_view context) const {
  return Reword(fmt::format("{}: {}", context, text()));
}

Error Error::Reword(std::string text) const { return {std::move(text), {}, {*this}}; }

// Lists itself before the cause, so that As and code() prefer its own detail.
Error Error::Because(const Error& cause) const {
  return {fmt::format("{}: {}", text(), cause.text()), {}, {*this, cause}};
}

const std::string& Error::text() const { return node_->text; }

bool Error::Is(const Error& other) const {
  return node_ == other.node_ ||
         std::ranges::any_of(node_->causes, [&](const Error& cause) { return cause.Is(other); });
}

std::optional<uint32_t> Error::code() const {
  const auto* code = As<SystemCode>();
  return code ? std::optional(code->value) : std::nullopt;
}

bool Error::Search(const std::function<bool(const std::any&)>& matches) const {
  return matches(node_->detail) || std::ranges::any_of(node_->causes, [&](const Error& cause) {
           return cause.Search(matches);
         });
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

Result<> JoinErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  return Error::Join(std::move(errors));
}

namespace {
std::atomic<PanicEcho> panic_echo = nullptr;
}  // namespace

void SetPanicEcho(PanicEcho echo) { panic_echo = echo; }

void Panic(std::string_view what, std::source_location where) {
  const std::string message = fmt::format("{}:{}: {}\n", where.file_name(), where.line(), what);
  // Standard error comes first, so the message is out even if the echo crashes.
  std::fputs(message.c_str(), stderr);
  if (const PanicEcho echo = panic_echo.load()) echo(message);
  std::abort();
}

}  // namespace brindlex
