// The process-wide structured logger.
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; an entry is
// written when its level number is at most the configured level (an atomic). Two forms:
// text (time=… level=… msg=… then the fields as key=value in key order, values quoted
// when they hold anything but ASCII letters, digits and -._/@^+) and JSON (one object per
// line, keys sorted, HTML-safe). Initial state: text form, standard error, level 4.
// Times are local, ISO 8601 to the second with the zone offset (2026-01-02T15:04:05+08:00).
// Fields named "time", "level" or "msg" are kept as "fields.time" and so on, so that they
// never overwrite the entry's own keys. When the output is an interactive terminal the
// text form is coloured and shortened: "INFO[15:04:05] msg key=value ...".
//
// Thread-safe: each entry is formatted on the calling thread and written to the output
// in one write under the logger's lock. A failed write is reported on standard error as
// "Failed to write to log, <error>" and the entry is lost.
//
// Formats use fmt syntax ("{}"), filled on the calling thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::logger {

enum Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Where entries go. Write is called under the logger's lock, once per entry.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
  // True when the sink is an interactive terminal (the text form is then coloured).
  virtual bool IsTerminal() const { return false; }
};

// A sink on a file descriptor. `owned` descriptors are closed by Close (idempotent);
// writes after Close fail with "write <name>: file already closed". `name` only appears
// in error texts. Thread-safe: Write and Close may race (e.g. a release on the main
// task while a worker logs).
class FdSink : public Sink {
 public:
  FdSink(int fd, bool owned, std::string name = {});
  ~FdSink() override { Close(); }
  Status Write(std::string_view data) override;
  bool IsTerminal() const override { return terminal_; }
  void Close();

 private:
  const bool owned_;
  const bool terminal_;
  const std::string name_;
  Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

std::shared_ptr<Sink> Stdout();
std::shared_ptr<Sink> Stderr();

void SetLevel(uint32_t level);
uint32_t GetLevel();
bool Enabled(Level level);
// "json" selects the JSON form; any other text the text form.
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Sink> sink);
void SetVersion(std::string version);

// One entry in the making: fields plus the logging calls.
class Entry {
 public:
  explicit Entry(std::map<std::string, std::string> fields = {}) : fields_(std::move(fields)) {}

  Entry WithField(std::string key, std::string value) const;
  const std::map<std::string, std::string>& Fields() const { return fields_; }

  void Log(Level level, std::string_view message) const;
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(kError, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(kWarn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(kDebug, f, std::forward<A>(a)...);
  }

 private:
  std::map<std::string, std::string> fields_;
};

// An entry carrying "version" and the context's trace_id, user_id, tag and stack.
Entry WithContext(const Context& ctx);

// Context values read by WithContext.
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, Error error);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<Error> FromStackContext(const Context& ctx);

// Entries without any field, not even "version".
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Entry().Logf(kDebug, f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Entry().Logf(kInfo, f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Entry().Logf(kWarn, f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Entry().Logf(kError, f, std::forward<A>(a)...);
}
// Logs at fatal level (when the level lets it through), then ends the process with
// exit status 1 without releasing anything.
[[noreturn]] void FatalText(std::string_view message);
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  FatalText(fmt::format(f, std::forward<A>(a)...));
}

// The plain line logger: "YYYY/MM/DD HH:MM:SS " (local time) + text on standard error,
// one write per line; a newline is added when the text has none.
void PlainLine(std::string_view text);
// PlainLine of each text, written together in one write: the lines of one event stay
// together among those of concurrent ones.
void PlainLines(std::initializer_list<std::string_view> texts);
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  PlainLine(fmt::format(f, std::forward<A>(a)...));
}

// A text in double quotes for log lines: \" \\ \n \r \t \a \b \f \v escapes, \xNN for
// other control bytes and for bytes outside a UTF-8 sequence; UTF-8 text is kept.
std::string Quote(std::string_view text);

}  // namespace morvath::logger
