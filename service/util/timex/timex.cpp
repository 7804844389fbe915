#include "service/util/timex/timex.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "service/util/mutex.h"

namespace morvath::timex {

// glibc guards its time-zone state with a lock ThreadSanitizer cannot see; every
// conversion through local time (history lookups, log lines, job variables) takes this one
// too.
Mutex& TimeZoneMutex() {
  static Mutex mu;
  return mu;
}
namespace {

constexpr std::string_view kBaseForm = "YYYY-MM-DDTHH:MM:SS";

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::unexpected<Error> ParseError(std::string_view text, std::string_view form, std::string_view reason) {
  return Failf("parsing time \"{}\" as \"{}\": {}", text, form, reason);
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The leading YYYY-MM-DDTHH:MM:SS of `text` as calendar fields (tm_isdst -1).
Result<std::tm> ParseFields(std::string_view text, std::string_view whole, std::string_view form) {
  if (text.size() < kBaseForm.size()) return ParseError(whole, form, "text too short");
  for (size_t i : {4u, 7u}) {
    if (text[i] != '-') return ParseError(whole, form, "expected \"-\"");
  }
  if (text[10] != 'T') return ParseError(whole, form, "expected \"T\"");
  for (size_t i : {13u, 16u}) {
    if (text[i] != ':') return ParseError(whole, form, "expected \":\"");
  }
  std::string_view parts[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                              text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (auto p : parts) {
    if (!Digits(p)) return ParseError(whole, form, fmt::format("\"{}\" is not a number", p));
  }
  int year = Number(parts[0]), month = Number(parts[1]), day = Number(parts[2]);
  int hour = Number(parts[3]), minute = Number(parts[4]), second = Number(parts[5]);
  if (month < 1 || month > 12) return ParseError(whole, form, "month out of range");
  if (day < 1 || day > DaysIn(year, month)) return ParseError(whole, form, "day out of range");
  if (hour > 23) return ParseError(whole, form, "hour out of range");
  if (minute > 59) return ParseError(whole, form, "minute out of range");
  if (second > 59) return ParseError(whole, form, "second out of range");
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

// Seconds since the epoch as a clock time.
TimePoint FromSeconds(std::time_t t) {
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261): a valid date beyond that
  // stands at the clock's nearer end, a second inside it so that a fraction still fits.
  // Callers only check that the text is a time.
  constexpr std::time_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  return std::chrono::system_clock::from_time_t(std::clamp<std::time_t>(t, -kLimit, kLimit));
}

// The leading YYYY-MM-DDTHH:MM:SS of `text` as a local time.
Result<TimePoint> ParseBase(std::string_view text, std::string_view whole, std::string_view form) {
  MutexLock lock(TimeZoneMutex());
  auto tm = ParseFields(text, whole, form);
  if (!tm) return Fail(tm.error());
  return FromSeconds(std::mktime(&*tm));
}

// The leading YYYY-MM-DDTHH:MM:SS of `text` as a UTC time, less `offset` seconds.
Result<TimePoint> ParseBaseUtc(std::string_view text, std::string_view whole, std::string_view form,
                               std::time_t offset) {
  MutexLock lock(TimeZoneMutex());
  auto tm = ParseFields(text, whole, form);
  if (!tm) return Fail(tm.error());
  return FromSeconds(timegm(&*tm) - offset);
}

// The fixed-length shape of a row time: its form, fraction digits and zone characters.
struct RowForm {
  std::string_view form = kBaseForm;
  size_t fraction = 0;
  size_t tail = 0;  // characters after the seconds or the fraction ("Z" or six)
};

RowForm RowFormOf(std::string_view text) {
  const bool has_z = text.find('Z') != std::string_view::npos;
  const size_t n = text.size();
  if (has_z && n == 20) return {"YYYY-MM-DDTHH:MM:SSZ", 0, 1};
  if (has_z && n >= 22 && n <= 24) return {"YYYY-MM-DDTHH:MM:SS.fffZ", n - 21, 1};
  if (!has_z && n == 25) return {"YYYY-MM-DDTHH:MM:SS+hh:mm", 0, 6};
  if (!has_z && n >= 27 && n <= 29) return {"YYYY-MM-DDTHH:MM:SS.fff+hh:mm", n - 26, 6};
  return {};
}

// Adds the fraction of a form that carries one.
Status AddFraction(std::string_view text, const RowForm& f, TimePoint& t) {
  if (f.fraction == 0) return Ok();
  if (text[19] != '.') return ParseError(text, f.form, "expected \".\"");
  if (!Digits(text.substr(20, f.fraction))) return ParseError(text, f.form, "fraction is not a number");
  t += std::chrono::milliseconds(Number(text.substr(20, f.fraction)) * (f.fraction == 1   ? 100
                                                                        : f.fraction == 2 ? 10
                                                                                          : 1));
  return Ok();
}

}  // namespace

Result<TimePoint> DayStartDaysAgo(TimePoint now, int days) {
  MutexLock lock(TimeZoneMutex());
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return Fail("timex: local time not available");
  tm.tm_mday -= days;  // mktime normalises across month and year ends
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t start = std::mktime(&tm);
  if (start == static_cast<std::time_t>(-1)) return Fail("timex: local time out of range");
  return std::chrono::system_clock::from_time_t(start);
}

std::tm LocalTime(std::time_t t) {
  MutexLock lock(TimeZoneMutex());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t UnixMilli(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixNano(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<TimePoint> ParseRowTime(std::string_view text) {
  const RowForm f = RowFormOf(text);
  if (f.tail == 0 && text.size() != kBaseForm.size()) {
    auto base = ParseBase(text, text, kBaseForm);
    if (!base) return base;
    return ParseError(text, kBaseForm, fmt::format("extra text \"{}\"", text.substr(kBaseForm.size())));
  }
  auto t = ParseBase(text, text, f.form);
  if (!t) return t;
  if (auto st = AddFraction(text, f, *t); !st) return Fail(st.error());
  if (f.tail == 1 && text.back() != 'Z') return ParseError(text, f.form, "expected \"Z\"");
  return t;
}

Result<TimePoint> ParseZonedRowTime(std::string_view text) {
  const RowForm f = RowFormOf(text);
  if (f.tail == 0 && text.size() != kBaseForm.size()) return ParseRowTime(text);  // its error
  if (f.tail == 0) return ParseBase(text, text, f.form);
  Result<TimePoint> t;
  if (f.tail == 1) {
    if (text.back() != 'Z') return ParseError(text, f.form, "expected \"Z\"");
    t = ParseBaseUtc(text, text, f.form, 0);
  } else {
    std::string_view zone = text.substr(text.size() - 6);
    if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !Digits(zone.substr(1, 2)) ||
        !Digits(zone.substr(4, 2))) {
      return ParseError(text, f.form, fmt::format("bad zone offset \"{}\"", zone));
    }
    const int hours = Number(zone.substr(1, 2)), minutes = Number(zone.substr(4, 2));
    if (hours > 23 || minutes > 59)
      return ParseError(text, f.form, fmt::format("zone offset \"{}\" out of range", zone));
    const std::time_t offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    t = ParseBaseUtc(text, text, f.form, offset);
  }
  if (!t) return t;
  if (auto st = AddFraction(text, f, *t); !st) return Fail(st.error());
  return t;
}

}  // namespace morvath::timex
