// Time helpers: local calendar days and the time texts of time-series rows.
//
// Local time is the process's time zone (TZ / the system zone), read through the C
// library on each call. All functions are thread-safe (localtime_r/mktime).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "service/util/result.h"

namespace morvath::timex {

using TimePoint = std::chrono::system_clock::time_point;

// 00:00:00.000 local time of the calendar day `days` days before the local date of `now`;
// the calendar arithmetic carries across month and year ends.
Result<TimePoint> DayStartDaysAgo(TimePoint now, int days);

// The local calendar fields of `t`. Every conversion through the time zone in this
// process goes through here or the functions above: glibc's own lock around its zone
// state is invisible to ThreadSanitizer, so they share one lock it can see.
std::tm LocalTime(std::time_t t);

// Whole milliseconds / nanoseconds since 1970-01-01 00:00 UTC.
int64_t UnixMilli(TimePoint t);
int64_t UnixNano(TimePoint t);

// Reads the time text of a time-series row as a local time. Accepted forms, chosen by
// whether the text holds a "Z" and by its length:
//   with "Z":    20 YYYY-MM-DDTHH:MM:SSZ; 22-24 the same with "." and 1-3 fraction digits before Z
//   without "Z": 19 YYYY-MM-DDTHH:MM:SS; 25 that plus any six characters (an offset);
//                27-29 with "." and 1-3 fraction digits, plus any six characters
// The "Z" and the six trailing characters are checked for presence only, never applied.
// Any other length is read as the 19-character form and fails. The date and the time of
// day must be valid (February 29 only in leap years).
Result<TimePoint> ParseRowTime(std::string_view text);

// Reads the same forms as ParseRowTime with their zone applied: "Z" is UTC, a trailing
// "+hh:mm" / "-hh:mm" (hours 00-23, minutes 00-59) is that offset from UTC, and a text
// without either is local time. "Z" must end the text and the offset must be one.
// Fractions of 1-3 digits count as in ParseRowTime. Fails, with ParseRowTime's kind of
// text, on what ParseRowTime refuses and on a malformed zone.
Result<TimePoint> ParseZonedRowTime(std::string_view text);

}  // namespace morvath::timex
