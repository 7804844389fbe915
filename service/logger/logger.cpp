/*
 * Turns entries into lines and hands them to one process-wide sink. Entry::Log drops an entry
 * above the configured level, has Format build the whole line from the message and the fields, and
 * only then takes the lock to write it. Format picks JSON, the coloured terminal form or plain
 * text from atomic flags that SetFormatter and SetOutput keep up to date. WithContext fills an
 * entry from values that the New...Context functions stored in a Context under private keys. The
 * plain line functions go straight to standard error and use neither the level nor the sink.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace morvath::logger {
namespace {

// Indexed by the numeric Level, so the order must match the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Context keys; the NUL prefix keeps them apart from any key a caller could choose.
constexpr std::string_view kTraceIDKey{"\0logger.trace_id", 16};
// The length is given because the text starts with a NUL: read as a C string, each of these keys
// would be empty and they would all be equal. Here it is 1 for the NUL plus 14 for
// "logger.user_id".
constexpr std::string_view kUserIDKey{"\0logger.user_id", 15};
constexpr std::string_view kTagKey{"\0logger.tag", 11};
constexpr std::string_view kStackKey{"\0logger.stack", 13};

// The atomics are read on the logging path without the mutex; sink and version are touched only
// with mu held.
struct State {
  std::atomic<uint32_t> level{kInfo};
  std::atomic<bool> json{false};
  std::atomic<bool> terminal{false};  // the current sink is a terminal
  Mutex mu;
  std::shared_ptr<Sink> sink ABSL_GUARDED_BY(mu);
  std::string version ABSL_GUARDED_BY(mu);
};

State& S() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: logging stays valid during exit
    MutexLock lock(st->mu);
    st->sink = Stderr();
    st->terminal = st->sink->IsTerminal();
    return st;
  }();
  return *s;
}

// The local date and time now.
std::tm LocalNow() {
  return timex::LocalTime(std::time(nullptr));
}

std::string NowISO8601() {
  const std::tm tm = LocalNow();
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first because division keeps it in both parts. An offset of -12600
  // seconds becomes '-' and 12600, which gives "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

bool NeedsQuoting(std::string_view v) {
  // An empty value is written bare, as "key=".
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+') {
      continue;
    }
    return true;
  }
  return false;
}

void AppendText(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (NeedsQuoting(value)) {
    line += Quote(value);
  } else {
    line += value;
  }
}

// The entry's fields with "time", "level" and "msg" moved to "fields.<key>"; nullopt when
// none of them is present (the fields are used as they are, without a copy).
std::optional<std::map<std::string, std::string>> WithoutClashes(const std::map<std::string, std::string>& fields) {
  if (!fields.contains("time") && !fields.contains("level") && !fields.contains("msg")) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : fields) {
    if (k == "time" || k == "level" || k == "msg") {
      out["fields." + k] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

int LevelColor(Level level) {
  switch (level) {
    case kDebug:
    case kTrace:
      return 37;  // grey
    case kWarn:
      return 33;  // yellow
    case kError:
    case kFatal:
    case kPanic:
      return 31;  // red
    default:
      return 36;  // blue
  }
}

// The shortened, coloured text form for terminals: "INFO[15:04:05] msg key=value".
std::string FormatTerminal(std::string_view level_name, Level level, std::string_view msg,
                           const std::map<std::string, std::string>& fields) {
  const std::tm tm = LocalNow();
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string short_name;
  // Four letters at most: "warning" becomes "WARN".
  for (char c : level_name.substr(0, 4)) short_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int color = LevelColor(level);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", color, short_name, clock, msg);
  for (const auto& [k, v] : fields) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m={}", color, k, NeedsQuoting(v) ? Quote(v) : v);
  }
  line += '\n';
  return line;
}

std::string Format(Level level, std::string_view msg, const std::map<std::string, std::string>& raw_fields) {
  std::string_view level_name = level < 7 ? kLevelNames[level] : "unknown";
  const auto renamed = WithoutClashes(raw_fields);
  const auto& fields = renamed ? *renamed : raw_fields;
  // JSON is tested before the terminal flag, so JSON output carries no colour codes even on a
  // terminal.
  if (S().json.load(std::memory_order_relaxed)) {
    Value obj = Value::object();
    for (const auto& [k, v] : fields) obj[k] = v;
    obj["time"] = NowISO8601();
    obj["level"] = level_name;
    obj["msg"] = msg;
    auto text = json::Marshal(obj);
    // When marshalling fails the line is an empty object, so a reader that parses line by line
    // still gets valid JSON.
    return (text ? *text : std::string("{}")) + "\n";
  }
  if (S().terminal.load(std::memory_order_relaxed)) return FormatTerminal(level_name, level, msg, fields);
  std::string line;
  AppendText(line, "time", NowISO8601());
  AppendText(line, "level", level_name);
  AppendText(line, "msg", msg);
  for (const auto& [k, v] : fields) AppendText(line, k, v);
  line += '\n';
  return line;
}

// Writes all of `data` to `fd`, retrying interrupted writes; 0, or the errno of the
// failed write (a write that makes no progress ends the loop as a failure too).
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    // A write may take only part of the data: after 10 of 25 bytes, the loop goes on with the
    // remaining 15.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

FdSink::FdSink(int fd, bool owned, std::string name)
    : owned_(owned), terminal_(::isatty(fd) == 1), name_(std::move(name)), fd_(fd) {}

Status FdSink::Write(std::string_view data) {
  // Held across the whole write, so that Close cannot release the descriptor midway; its number
  // could then be reused by another open file and receive the log data.
  MutexLock lock(mu_);
  if (closed_) return Failf("write {}: file already closed", name_);
  if (int err = WriteAll(fd_, data); err != 0) return Failf("write {}: {}", name_, std::strerror(err));
  return {};
}

// On a descriptor that is not owned, this only marks the sink closed: the descriptor stays open,
// but later writes through this sink fail. For the shared Stdout() and Stderr() sinks that affects
// everyone who holds them.
void FdSink::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (owned_) ::close(fd_);
}

std::shared_ptr<Sink> Stdout() {
  static auto s = std::make_shared<FdSink>(STDOUT_FILENO, false, "/dev/stdout");
  return s;
}
std::shared_ptr<Sink> Stderr() {
  static auto s = std::make_shared<FdSink>(STDERR_FILENO, false, "/dev/stderr");
  return s;
}

void SetLevel(uint32_t level) { S().level.store(level, std::memory_order_relaxed); }
uint32_t GetLevel() { return S().level.load(std::memory_order_relaxed); }
bool Enabled(Level level) { return static_cast<uint32_t>(level) <= GetLevel(); }
void SetFormatter(std::string_view format) { S().json.store(format == "json"); }
// The sink must not be null, as it is used at once and again for each entry. Its terminal state is
// asked once here and kept in an atomic, which lets Format read it without the lock.
void SetOutput(std::shared_ptr<Sink> sink) {
  MutexLock lock(S().mu);
  S().terminal = sink->IsTerminal();
  S().sink = std::move(sink);
}
void SetVersion(std::string version) {
  MutexLock lock(S().mu);
  S().version = std::move(version);
}

// Works on a copy, so a base entry can serve for several derived ones. An existing field with the
// same key is replaced.
Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  e.fields_[std::move(key)] = std::move(value);
  return e;
}

void Entry::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  std::string line = Format(level, message, fields_);
  auto& s = S();
  MutexLock lock(s.mu);
  // A failed write is reported directly on the descriptor; logging it as an entry would need the
  // lock that is held here.
  if (auto st = s.sink->Write(line); !st) {
    (void)WriteAll(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", st.error().Text()));
  }
}

Entry WithContext(const Context& ctx) {
  std::map<std::string, std::string> fields;
  {
    MutexLock lock(S().mu);
    // Set even when no version was given, unlike the context fields below, which are left out when
    // empty.
    fields["version"] = S().version;
  }
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields["trace_id"] = v;
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields["user_id"] = v;
  if (auto v = FromTagContext(ctx); !v.empty()) fields["tag"] = v;
  if (auto e = FromStackContext(ctx)) fields["stack"] = e->Text();
  return Entry(std::move(fields));
}

Context NewTraceIDContext(const Context& ctx, std::string v) {
  return ctx.WithValue(std::string(kTraceIDKey), std::move(v));
}
Context NewUserIDContext(const Context& ctx, std::string v) {
  return ctx.WithValue(std::string(kUserIDKey), std::move(v));
}
Context NewTagContext(const Context& ctx, std::string v) { return ctx.WithValue(std::string(kTagKey), std::move(v)); }
Context NewStackContext(const Context& ctx, Error e) { return ctx.WithValue(std::string(kStackKey), std::move(e)); }

namespace {
// A missing value comes back as an empty string, so callers cannot tell it from one stored empty.
std::string TextValue(const Context& ctx, std::string_view key) {
  const auto* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}
}  // namespace

std::string FromTraceIDContext(const Context& ctx) { return TextValue(ctx, kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextValue(ctx, kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return TextValue(ctx, kTagKey); }
std::optional<Error> FromStackContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<Error>(kStackKey);
  return v ? std::optional<Error>(*v) : std::nullopt;
}

void FatalText(std::string_view message) {
  Entry().Log(kFatal, message);
  // _exit does not flush the stdio buffers, so text still waiting in them would be lost without
  // these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

void PlainLine(std::string_view text) { PlainLines({text}); }

// The time is taken once, so all the lines of one call carry the same prefix.
void PlainLines(std::initializer_list<std::string_view> texts) {
  const std::tm tm = LocalNow();
  char buf[32];
  const std::size_t prefix = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::size_t size = 0;
  // One extra byte per text for the newline; a text that already ends in one leaves that byte
  // unused.
  for (std::string_view text : texts) size += prefix + text.size() + 1;
  std::string lines;
  lines.reserve(size);
  for (std::string_view text : texts) {
    lines.append(buf, prefix);
    lines += text;
    // For an empty text, back() is the space that ends the prefix, so that line gets its newline
    // too.
    if (lines.back() != '\n') lines += '\n';
  }
  (void)WriteAll(STDERR_FILENO, lines);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Keep valid UTF-8 sequences as they stand; escape stray bytes.
      std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The lead byte gives the length n, and the n - 1 bytes after it must look like 10xxxxxx.
      // The bytes C3 A9 pass and are copied as a pair. A sequence cut off by the end of the text
      // fails, and its bytes are then escaped one by one.
      bool ok = n != 0 && i + n <= text.size();
      for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace morvath::logger
