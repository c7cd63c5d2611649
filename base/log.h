#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace brindlex {

class Clock;

enum class Level { kDebug, kInfo, kWarn, kError };

// Writes one line for each record: time=... level=INFO msg="..." key=value. Attributes follow the
// message as alternating keys and values. A value is anything fmt can format, anything with a
// String(), a duration, a time, an optional, a Result<> or a list of those.
//
//   log.Warn("tunnel: rebind failed", "node", node.id, "err", result);
//
// Cheap to copy and safe on any thread. A default logger writes wherever the process's logger does.
class Logger {
 public:
  // Takes one whole line, with its line feed. Never called by two threads at once.
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;
  explicit Logger(Sink sink, Level minimum = Level::kInfo);
  Logger(Sink sink, Level minimum, const Clock& clock);

  // A logger that drops everything.
  static Logger Discard() { return Logger(Sink()); }

  // Replaces the process's logger, which at first writes to standard error.
  static void SetDefault(const Logger& logger);

  bool Enabled(Level level) const;

  // A logger that adds these attributes to every record.
  template <typename... Attributes>
  Logger With(const Attributes&... attributes) const {
    Logger logger = *this;
    AppendAll(logger.attributes_, attributes...);
    return logger;
  }

  template <typename... Attributes>
  void Log(Level level, std::string_view message, const Attributes&... attributes) const {
    if (!Enabled(level)) return;
    std::string all = attributes_;
    AppendAll(all, attributes...);
    Write(level, message, all);
  }

  void Debug(std::string_view message, const auto&... attributes) const {
    Log(Level::kDebug, message, attributes...);
  }
  void Info(std::string_view message, const auto&... attributes) const {
    Log(Level::kInfo, message, attributes...);
  }
  void Warn(std::string_view message, const auto&... attributes) const {
    Log(Level::kWarn, message, attributes...);
  }
  void Error(std::string_view message, const auto&... attributes) const {
    Log(Level::kError, message, attributes...);
  }

 private:
  struct Output;

  template <typename T>
  static std::string Render(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(value);
    } else if constexpr (std::is_convertible_v<T, Duration>) {
      return FormatDuration(value);
    } else if constexpr (std::is_same_v<T, WallTime>) {
      return FormatRfc3339(value, Fraction::kMillis);
    } else if constexpr (requires { value.IgnoreError(); }) {
      return value ? "<nil>" : value.error().text();
    } else if constexpr (requires { value.has_value(); }) {
      return value ? Render(*value) : "<nil>";
    } else if constexpr (requires { value.String(); } && !fmt::is_formattable<T>::value) {
      return std::string(value.String());
    } else if constexpr (std::ranges::range<T>) {
      std::string list;
      for (const auto& element : value)
        list.append(list.empty() ? "" : " ").append(Render(element));
      return '[' + list + ']';
    } else {
      return fmt::format("{}", value);
    }
  }

  static void AppendAll(std::string& /*line*/) {}
  static void AppendAll(std::string& line, std::string_view key, const auto& value,
                        const auto&... rest) {
    Append(line, key, Render(value));
    AppendAll(line, rest...);
  }

  static void Append(std::string& line, std::string_view key, std::string_view value);
  static std::shared_ptr<Output> ProcessOutput(std::shared_ptr<Output> replacement = nullptr);
  void Write(Level level, std::string_view message, std::string_view attributes) const;

  std::shared_ptr<Output> output_;
  std::string attributes_;
};

}  // namespace brindlex
