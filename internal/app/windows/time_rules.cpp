/*
 * Turns the times of live messages and history rows into integer milliseconds, so that both can be
 * ordered together. A live time goes through LiveTimeMillis, which takes the configured unit or
 * else asks UnitByMagnitude; a row's cell goes through RowTimeMillis. Both round finer units down
 * with FloorDiv, and FarBehind compares such a result with the clock.
 */
#include "internal/app/windows/time_rules.h"

#include <cmath>
#include <limits>

#include "service/util/textx/textx.h"
#include "service/util/timex/timex.h"

namespace morvath::app::windows {
namespace {

// a / b rounded towards negative infinity (b > 0).
int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates towards zero, so an inexact negative quotient is lowered by one: -1500
  // / 1000 gives -1 with a remainder, hence -2.
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Subtracting in unsigned arithmetic also covers the lowest int64, whose signed negation would
// overflow; it gives 2^63.
uint64_t Magnitude(int64_t t) { return t < 0 ? uint64_t(0) - uint64_t(t) : uint64_t(t); }

}  // namespace

Result<std::optional<TimeUnit>> ParseTimeUnit(std::string_view text) {
  if (text.empty()) return std::optional<TimeUnit>();
  static constexpr std::pair<std::string_view, TimeUnit> kUnits[] = {
      {"s", TimeUnit::kSeconds}, {"ms", TimeUnit::kMillis}, {"us", TimeUnit::kMicros}, {"ns", TimeUnit::kNanos}};
  for (const auto& [name, unit] : kUnits) {
    if (textx::EqualFold(text, name)) return std::optional<TimeUnit>(unit);
  }
  return Failf("windows.timeunit: unknown unit \"{}\" (use s, ms, us or ns, or leave it out)", text);
}

TimeUnit UnitByMagnitude(int64_t time) {
  // 1700000000 is below 1e11, so seconds; 1700000000000 is not, but is below 1e14, so
  // milliseconds. A time equal to a bound takes the finer unit.
  const uint64_t m = Magnitude(time);
  if (m < uint64_t(kSecondsBelow)) return TimeUnit::kSeconds;
  if (m < uint64_t(kMillisBelow)) return TimeUnit::kMillis;
  if (m < uint64_t(kMicrosBelow)) return TimeUnit::kMicros;
  return TimeUnit::kNanos;
}

std::optional<int64_t> LiveTimeMillis(int64_t time, std::optional<TimeUnit> unit) {
  if (time == 0) return std::nullopt;
  switch (unit.value_or(UnitByMagnitude(time))) {
    case TimeUnit::kSeconds: {
      // Compared before multiplying, since signed overflow is undefined. Only an explicit seconds
      // unit can saturate here: a judged one is below 1e11 in magnitude.
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
      if (time > kMax) return std::numeric_limits<int64_t>::max();
      if (time < -kMax) return std::numeric_limits<int64_t>::min();
      return time * 1000;
    }
    case TimeUnit::kMillis:
      return time;
    case TimeUnit::kMicros:
      return FloorDiv(time, 1000);
    case TimeUnit::kNanos:
      return FloorDiv(time, 1'000'000);
  }
  return time;
}

bool FarBehind(int64_t time_ms, int64_t now_ms) {
  // Compared as a difference so that times near the ends of the range do not overflow.
  return time_ms < now_ms && uint64_t(now_ms) - uint64_t(time_ms) > uint64_t(kStaleBehind.count());
}

Result<int64_t> RowTimeMillis(const Value& cell, bool taos) {
  const int64_t per_ms = taos ? 1 : 1'000'000;
  if (cell.is_string()) {
    auto t = timex::ParseZonedRowTime(cell.get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    return timex::UnixMilli(*t);
  }
  // Unsigned cells are left to the next branch, which checks their range before the cast.
  if (cell.is_number_integer() && !cell.is_number_unsigned()) return FloorDiv(cell.get<int64_t>(), per_ms);
  if (cell.is_number_unsigned()) {
    const uint64_t u = cell.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return Failf("row time {} is out of range", u);
    return FloorDiv(int64_t(u), per_ms);
  }
  // The checks come before the cast, which is undefined for a double outside int64; 1.5 fails,
  // 1500.0 passes.
  if (cell.is_number_float()) {
    const double d = cell.get<double>();
    // 2^63 is the first double past the int64 range.
    if (!std::isfinite(d) || d != std::floor(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return Failf("row time {} is not a whole number in range", d);
    }
    return FloorDiv(static_cast<int64_t>(d), per_ms);
  }
  return Failf("row time {} is neither a text nor a number", cell.dump());
}

}  // namespace morvath::app::windows
