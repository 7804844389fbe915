// The times fleet mode orders window values by, as integer milliseconds since the epoch.
//
// Pure functions, thread-safe. Live messages carry an integer time in a unit the setting
// `windows.timeunit` names, or that is judged by its magnitude; history rows carry a time
// text with or without a zone, or a number in the time-series store's unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::app::windows {

enum class TimeUnit { kSeconds, kMillis, kMicros, kNanos };

// The setting `windows.timeunit`: "s", "ms", "us" or "ns" (in any letter case); empty:
// no unit (judged by magnitude). Anything else fails with a text that names the setting,
// the value and the units allowed.
Result<std::optional<TimeUnit>> ParseTimeUnit(std::string_view text);

// Without a unit, a time's magnitude picks it. The bounds are the times of
// 1973-03-03 counted in the next finer unit, so every time from 1973 up to the year 5138
// is read right whatever unit it was sent in:
//   |t| < 1e11  seconds;  |t| < 1e14  milliseconds;  |t| < 1e17  microseconds;  else nanoseconds.
inline constexpr int64_t kSecondsBelow = 100'000'000'000;
inline constexpr int64_t kMillisBelow = 100'000'000'000'000;
inline constexpr int64_t kMicrosBelow = 100'000'000'000'000'000;
TimeUnit UnitByMagnitude(int64_t time);

// A live message's time (DataMessage::Time) in milliseconds: nullopt for 0, which means
// "no time" (the applying node's now is used instead). Finer units are floored; seconds
// that overflow milliseconds saturate (such a time is far ahead and ordered at now).
std::optional<int64_t> LiveTimeMillis(int64_t time, std::optional<TimeUnit> unit);

// A time this far behind the clock is suspect (most likely a wrong unit): the caller
// counts and warns, so that windows never freeze in silence.
inline constexpr std::chrono::milliseconds kStaleBehind = std::chrono::days(7);
// True when `time_ms` lies more than kStaleBehind before `now_ms`.
bool FarBehind(int64_t time_ms, int64_t now_ms);

// A history row's time cell in milliseconds:
//   a text: the forms timex::ParseRowTime accepts, with their zone applied ("Z": UTC,
//     "±hh:mm": that offset, none: the process's local zone), see timex::ParseZonedRowTime;
//   a number: the store's unit, milliseconds when `taos` ("taos.enable"), else
//     nanoseconds (floored to milliseconds).
// Anything else, or a number that is not a finite whole value in range, fails.
Result<int64_t> RowTimeMillis(const Value& cell, bool taos);

}  // namespace morvath::app::windows
