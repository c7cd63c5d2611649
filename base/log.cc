#include "base/log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "base/text.h"

namespace brindlex {
namespace {

constexpr std::array<std::string_view, 4> kLevelNames{"DEBUG", "INFO", "WARN", "ERROR"};

void WriteToStandardError(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

struct Logger::Output {
  Output(Sink sink, Level minimum, const Clock& clock)
      : sink(std::move(sink)), minimum(minimum), clock(clock) {}

  const Sink sink;
  const Level minimum;
  const Clock& clock;
  std::mutex mutex;
};

Logger::Logger(Sink sink, Level minimum) : Logger(std::move(sink), minimum, Clock::System()) {}

Logger::Logger(Sink sink, Level minimum, const Clock& clock)
    : output_(std::make_shared<Output>(std::move(sink), minimum, clock)) {}

void Logger::SetDefault(const Logger& logger) {
  ProcessOutput(logger.output_ ? logger.output_ : Logger(WriteToStandardError).output_);
}

std::shared_ptr<Logger::Output> Logger::ProcessOutput(std::shared_ptr<Output> replacement) {
  static std::mutex mutex;
  static std::shared_ptr<Output> output = Logger(WriteToStandardError).output_;
  const std::lock_guard lock(mutex);
  if (replacement) output.swap(replacement);
  return output;
}

bool Logger::Enabled(Level level) const {
  const std::shared_ptr<Output> output = output_ ? output_ : ProcessOutput();
  return output->sink && level >= output->minimum;
}

// Quoting keeps outside text from forging another attribute or another line.
void Logger::Append(std::string& line, std::string_view key, std::string_view value) {
  const std::string quoted = Quote(value);
  const auto backslashes = static_cast<size_t>(std::ranges::count(value, '\\'));
  const bool plain = !value.empty() && !Contains(value, " ") && !Contains(value, "=") &&
                     quoted.size() == value.size() + 2 + backslashes;
  line += fmt::format(" {}={}", key, plain ? value : quoted);
}

void Logger::Write(Level level, std::string_view message, std::string_view attributes) const {
  const std::shared_ptr<Output> output = output_ ? output_ : ProcessOutput();
  if (!output->sink) return;

  const WallTime now = output->clock.WallNow();
  std::string line = "time=" + FormatRfc3339(now, Fraction::kMillis, LocalOffset(now));
  Append(line, "level", kLevelNames.at(static_cast<size_t>(level)));
  Append(line, "msg", message);
  line.append(attributes) += '\n';

  const std::lock_guard lock(output->mutex);
  output->sink(line);
}

}  // namespace brindlex
