// Test helper: while alive, the process logger writes JSON lines into memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace morvath::app::bll::testing_support {

// Swaps the process-wide logger's formatter, level and output for its own lifetime, so two
// overlapping captures would disturb each other. Lines at debug level and above are kept, and what
// was logged before construction is not in it.
class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string msg;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    logger::SetFormatter("json");
    logger::SetLevel(logger::kDebug);
    logger::SetOutput(sink_);
  }
  // Puts back fixed settings (stderr, text, info), not the ones found at construction.
  ~LogCapture() {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
  }

  std::vector<Line> Lines() const {
    std::vector<Line> out;
    std::lock_guard lock(sink_->mu);
    for (const auto& text : sink_->lines) {
      Value v = Value::parse(text, nullptr, false);
      // Parsing here does not throw: text that isn't a JSON object is kept whole under level "?",
      // so a test still sees it.
      if (!v.is_object()) {
        out.push_back({"?", text});
        continue;
      }
      out.push_back({v.value("level", ""), v.value("msg", "")});
    }
    return out;
  }
  // "level msg" of every line, one per line.
  std::string Text() const {
    std::string s;
    for (const auto& l : Lines()) s += l.level + " " + l.msg + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : logger::Sink {
    Status Write(std::string_view data) override {
      // Loggers on other threads may write while a test reads, so the same mutex guards writing,
      // reading and clearing.
      std::lock_guard lock(mu);
      lines.emplace_back(data);
      return {};
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace morvath::app::bll::testing_support
