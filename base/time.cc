/*
 * Converts wall times and durations to text, and RFC 3339 text back to wall times. Parsing checks
 * the shape before it reads digits, computes in whole seconds, clamps through FromUnixSeconds and
 * adds the fraction last. Both formatters share one helper that trims trailing zeros from a
 * fraction.
 */
#include "base/time.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace brindlex {
namespace {

namespace chrono = std::chrono;

// The two bounds are 290 years apart, about 9.15e18 ns, which still fits the 9.22e18 of a signed
// 64-bit count.
constexpr chrono::sys_seconds kEarliest = chrono::sys_days(chrono::year(1900) / 1 / 1);
constexpr chrono::sys_seconds kLatest = chrono::sys_days(chrono::year(2190) / 1 / 1);
constexpr size_t kNanoDigits = 9;

// ".25" for 250 of three digits; nothing for zero.
std::string ShortestFraction(uint64_t value, size_t digits) {
  // Zero must return here, as trimming it would leave a bare point. Otherwise the trim stops at a
  // nonzero digit: 5 of three digits gives ".005".
  if (value == 0) return "";
  std::string text = fmt::format(".{:0{}}", value, digits);
  text.erase(text.find_last_not_of('0') + 1);
  return text;
}

// Whether `text` looks like `shape`, in which a '0' stands for any digit.
bool HasShape(std::string_view text, std::string_view shape) {
  return std::ranges::equal(text, shape, [](char actual, char wanted) {
    return wanted == '0' ? IsDigit(actual) : actual == wanted;
  });
}

// Callers check the shape first, as substr throws when the position lies past the end. Nine
// digits, the most asked for, fit an int.
int DigitsAt(std::string_view text, size_t position, size_t count) {
  return ParseInt<int>(text.substr(position, count)).value_or(0);
}

std::optional<chrono::minutes> ParseOffset(std::string_view text) {
  if (text == "Z") return 0min;
  // An empty text fails here too, which is how a time without an offset is refused.
  if (!HasShape(text, "+00:00") && !HasShape(text, "-00:00")) return std::nullopt;
  const chrono::hours hours(DigitsAt(text, 1, 2));
  const chrono::minutes minutes(DigitsAt(text, 4, 2));
  if (hours > 23h || minutes > 59min) return std::nullopt;
  return text.front() == '-' ? -(hours + minutes) : hours + minutes;
}

}  // namespace

WallTime FromUnixSeconds(int64_t seconds) {
  const chrono::sys_seconds time{chrono::seconds(seconds)};
  // Compares in seconds, since turning an extreme count into nanoseconds first could overflow.
  return time < kEarliest ? WallTime() : WallTime(std::min(time, kLatest));
}

std::string FormatDuration(Duration duration) {
  if (duration == Duration::zero()) return "0s";
  const bool negative = duration < Duration::zero();
  const auto count = static_cast<uint64_t>(duration.count());
  // Unsigned negation wraps, so even the lowest Duration, which has no positive counterpart, gets
  // its magnitude.
  const uint64_t nanos = negative ? 0 - count : count;

  std::string text = negative ? "-" : "";
  const auto append = [&](uint64_t value, uint64_t unit, size_t digits, std::string_view name) {
    text += fmt::format("{}{}{}", value / unit, ShortestFraction(value % unit, digits), name);
  };
  constexpr uint64_t kMicro = 1000;
  constexpr uint64_t kMilli = 1000 * kMicro;
  constexpr uint64_t kSecond = 1000 * kMilli;
  constexpr uint64_t kMinute = 60 * kSecond;
  constexpr uint64_t kHour = 60 * kMinute;
  if (nanos < kMicro) {
    append(nanos, 1, 0, "ns");
  } else if (nanos < kMilli) {
    append(nanos, kMicro, 3, "µs");
  } else if (nanos < kSecond) {
    append(nanos, kMilli, 6, "ms");
  } else {
    if (nanos >= kHour) append(nanos / kHour, 1, 0, "h");
    // Tests the whole duration rather than the remainder, so that an hour and half a second keeps
    // its zero minutes: "1h0m0.5s".
    if (nanos >= kMinute) append(nanos % kHour / kMinute, 1, 0, "m");
    append(nanos % kMinute, kSecond, kNanoDigits, "s");
  }
  return text;
}

std::string FormatRfc3339(WallTime time, Fraction fraction, chrono::minutes offset) {
  const WallTime local = time + offset;
  // Floor, not truncation, keeps the time of day from going negative before 1970.
  const auto day = chrono::floor<chrono::days>(local);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss clock(local - day);

  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction == Fraction::kMillis) {
    text += fmt::format(".{:03}", Millis(clock.subseconds()));
  } else if (fraction == Fraction::kShortest) {
    text += ShortestFraction(static_cast<uint64_t>(clock.subseconds().count()), kNanoDigits);
  }
  if (offset == 0min) return text + 'Z';
  // Splits the magnitude, because -90 / 60 and -90 % 60 would each carry a sign; -90 becomes
  // "-01:30".
  const auto ahead = std::abs(offset.count());
  return text + fmt::format("{}{:02}:{:02}", offset < 0min ? '-' : '+', ahead / 60, ahead % 60);
}

Result<WallTime> ParseRfc3339(std::string_view text) {
  const auto invalid = [text] { return Errorf("invalid time {}", Quote(text)); };

  constexpr std::string_view kShape = "0000-00-00T00:00:00";
  if (!HasShape(text.substr(0, kShape.size()), kShape)) return invalid();
  const auto date =
      chrono::year(DigitsAt(text, 0, 4)) / DigitsAt(text, 5, 2) / DigitsAt(text, 8, 2);
  const chrono::hours hours(DigitsAt(text, 11, 2));
  const chrono::minutes minutes(DigitsAt(text, 14, 2));
  const chrono::seconds seconds(DigitsAt(text, 17, 2));
  if (!date.ok() || hours > 23h || minutes > 59min || seconds > 59s) return invalid();

  std::string_view rest = text.substr(kShape.size());
  Duration fraction{};
  if (rest.starts_with('.')) {
    std::string digits(rest.substr(1, rest.find_first_not_of("0123456789", 1) - 1));
    if (digits.empty()) return invalid();
    rest.remove_prefix(1 + digits.size());
    // Pads or cuts to nanoseconds: "5" becomes 500000000, and a tenth digit is dropped without
    // rounding.
    digits.resize(kNanoDigits, '0');
    fraction = Duration(DigitsAt(digits, 0, kNanoDigits));
  }
  const std::optional<chrono::minutes> offset = ParseOffset(rest);
  if (!offset) return invalid();

  // The offset is subtracted to reach UTC: 23:30 at -01:30 is 01:00 on the next day.
  const chrono::sys_seconds whole = chrono::sys_days(date) + hours + minutes + seconds - *offset;
  // Returns before the fraction is added, or "not set" would turn into a moment just after 1970
  // began.
  if (whole < kEarliest) return WallTime();
  return FromUnixSeconds(whole.time_since_epoch().count()) + fraction;
}

}  // namespace brindlex
