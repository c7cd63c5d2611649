#pragma once

#include <fmt/format.h>

#include <any>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace brindlex {

// A failure: a text for people and, for code, a chain of causes to search by identity (Is), by
// attached detail (As) or by the system's code. Immutable, cheap to copy and safe on any thread.
//
// Copies share an identity and equal texts do not, so a well-known failure is a constant:
//
//   inline const Error kErrClosed{"queue is closed"};
//   ...
//   if (!sent && sent.error().Is(kErrClosed)) ...
class Error {
 public:
  explicit Error(std::string text);

  // An error that carries a typed `detail` for As to find.
  template <typename Detail>
  static Error With(std::string text, Detail detail, std::optional<Error> cause = std::nullopt) {
    std::vector<Error> causes;
    if (cause) causes.push_back(*std::move(cause));
    return {std::move(text), std::move(detail), std::move(causes)};
  }

  // An error that the operating system reported with `code`.
  static Error System(std::string text, uint32_t code);

  // All of `errors` as one, a line for each. The list must not be empty.
  static Error Join(std::vector<Error> errors);

  // "context: this text", with this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // Exactly `text`, with this error as the cause.
  [[nodiscard]] Error Reword(std::string text) const;

  // "this text: the cause's text", which counts as both errors.
  [[nodiscard]] Error Because(const Error& cause) const;

  const std::string& text() const;

  // Whether this error is `other` or was caused by it.
  bool Is(const Error& other) const;

  // The outermost detail of that type, or null. It lives as long as this error.
  template <typename Detail>
  const Detail* As() const {
    const Detail* found = nullptr;
    Search([&found](const std::any& detail) {
      found = std::any_cast<Detail>(&detail);
      return found != nullptr;
    });
    return found;
  }

  // The outermost code given to System, if any.
  std::optional<uint32_t> code() const;

 private:
  struct Node;

  Error(std::string text, std::any detail, std::vector<Error> causes);
  bool Search(const std::function<bool(const std::any&)>& matches) const;

  std::shared_ptr<const Node> node_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// A new error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or the reason there is none. Return a T or an Error to make one; `return {};` is the
// success of a Result<>.
template <typename T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;

  Result() = default;
  Result(Error error) : tl::expected<T, Error>(tl::unexpect, std::move(error)) {}  // NOLINT

  // Whether this is a failure caused by `cause`.
  bool Is(const Error& cause) const { return !this->has_value() && this->error().Is(cause); }

  // The same result, with `context` put before the text of a failure.
  Result Wrap(std::string_view context) && {
    if (!this->has_value()) return this->error().Wrap(context);
    return std::move(*this);
  }

  // States that a failure here leaves nothing to be done.
  void IgnoreError() const {}
};

// Succeeds if `errors` is empty, and fails with all of them otherwise.
Result<> JoinErrors(std::vector<Error> errors);

// Where a panic's message goes besides standard error: a crash report's file. The function may
// be called on any thread, and is called once the message is made, just before the process aborts.
using PanicEcho = void (*)(std::string_view message);
void SetPanicEcho(PanicEcho echo);

// Stops the process. For broken invariants only: whatever input can cause is an Error.
[[noreturn]] void Panic(std::string_view what,
                        std::source_location where = std::source_location::current());

}  // namespace brindlex

template <>
struct fmt::formatter<brindlex::Error> : fmt::formatter<fmt::string_view> {
  auto format(const brindlex::Error& error, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(error.text(), context);
  }
};

// Stops the process unless the condition holds, in every build.
#define CHECK(...) ((__VA_ARGS__) ? void() : ::brindlex::Panic("check failed: " #__VA_ARGS__))

// Returns the failure of a Result, if it is one, from the calling function.
#define RETURN_IF_ERROR(...)                                                                      \
  do {                                                                                            \
    if (auto&& checked_result_ = (__VA_ARGS__); !checked_result_) return checked_result_.error(); \
  } while (false)

// Declares or assigns `target` from a Result's value, or returns its failure.
#define ASSIGN_OR_RETURN(target, ...) \
  BRINDLEX_ASSIGN_OR_RETURN(BRINDLEX_CONCAT(result_, __COUNTER__), target, __VA_ARGS__)

#define BRINDLEX_ASSIGN_OR_RETURN(result, target, ...) \
  auto result = (__VA_ARGS__);                         \
  if (!result) return result.error();                  \
  target = std::move(*result)
#define BRINDLEX_CONCAT(a, b) BRINDLEX_CONCAT_EXPANDED(a, b)
#define BRINDLEX_CONCAT_EXPANDED(a, b) a##b
