/*
 * Exercises the logger through its public calls and compares the exact text that reaches a sink:
 * line layout, quoting, JSON output, level filtering, field order, and behaviour on failed writes,
 * fatal entries and terminals. The logger's settings are process-wide, so the fixture resets them
 * around each of its tests and puts an in-memory sink in place. Tests then change level, format or
 * version, log, and read the result back as lines. Output that bypasses that sink is caught at
 * descriptor 2, in a death-test child process, or through a pseudo-terminal.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <regex>
#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/logger/capture.h"

namespace morvath::logger {
namespace {

using ::testing::HasSubstr;
using testing::MemorySink;
using ::testing::Not;

// Holds the sink that the logger currently writes to. A test that swaps the sink must also update
// sink_, because Lines() reads from there and not from the logger.
class LoggerTest : public ::testing::Test {
 protected:
  // The order matters: ResetLogger() points the output at standard error, so the memory sink has
  // to be installed after it.
  void SetUp() override {
    testing::ResetLogger();
    sink_ = std::make_shared<MemorySink>();
    SetOutput(sink_);
  }
  void TearDown() override { testing::ResetLogger(); }

  // Splits the captured text at newlines and drops an unterminated tail: "a\nb" yields just "a".
  // An entry written without its final newline therefore shows up as a missing line in the size
  // checks.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = sink_->Text();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  std::shared_ptr<MemorySink> sink_;
};

// Needs a numeric zone offset such as +08:00; a time ending in "Z" does not match.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})";

// Each New...Context call wraps the previous context, so the entry carries all four values plus
// the version. They are expected in alphabetical order of key, not in the order they were added.
TEST_F(LoggerTest, TextFormCarriesTimeLevelMessageAndSortedFields) {
  SetVersion("v3.0.6");
  Context ctx = NewUserIDContext(NewTraceIDContext(NewTagContext(Context::Background(), "__main__"), "t-1"), "u@x");
  ctx = NewStackContext(ctx, Error("boom"));
  WithContext(ctx).Infof("服务启动，运行模式：{}，进程号：{}", "debug", 42);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("time=\"" + kTime +
                           "\" level=info msg=\"服务启动，运行模式：debug，进程号：42\" stack=boom tag=__main__ "
                           "trace_id=t-1 user_id=u@x version=v3.0.6")))
      << lines[0];
}

// An empty value is written bare, as "k=" with nothing after it. The NUL case passes the length 4
// explicitly, since construction from a plain C string would stop before the zero byte.
TEST_F(LoggerTest, TextValuesAreQuotedUnlessPlainAscii) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"abc-DEF.0_9/@^+", "abc-DEF.0_9/@^+"},
      {"", ""},
      {"a b", "\"a b\""},
      {"x:y", "\"x:y\""},
      {"中文", "\"中文\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {"back\\slash", R"("back\\slash")"},
      {"bell\x07", R"("bell\a")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) {
    Entry().WithField("k", c.value).Log(kWarn, "m");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::EndsWith(" level=warning msg=m k=" + cases[i].written)) << cases[i].value;
  }
}

TEST_F(LoggerTest, JsonFormIsOneSortedHtmlSafeObjectPerLine) {
  SetFormatter("json");
  SetVersion("v3.0.6");
  WithContext(NewTagContext(Context::Background(), "__main__")).Errorf("<a href=\"{}\">&</a>", "x");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The time varies, so the line is checked from both ends around it: keys are sorted, which
  // leaves just "version" after "time".
  EXPECT_THAT(
      line, ::testing::StartsWith(
                R"({"level":"error","msg":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","tag":"__main__","time":")"));
  EXPECT_THAT(line, ::testing::EndsWith(R"(","version":"v3.0.6"})"));
  auto parsed = json::Parse(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(std::regex_match((*parsed)["time"].get<std::string>(), std::regex(kTime)));
  EXPECT_EQ((*parsed)["msg"], "<a href=\"x\">&</a>");
}

TEST_F(LoggerTest, FormatterNeedsTheExactWordJson) {
  for (const char* format : {"JSON", "Json", "", "text"}) {
    SetFormatter(format);
    Entry().Log(kInfo, "m");
  }
  SetFormatter("json");
  Entry().Log(kInfo, "m");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_THAT(lines[i], ::testing::StartsWith("time=")) << i;
  EXPECT_THAT(lines[4], ::testing::StartsWith("{\"level\":\"info\""));
}

// A field whose name collides gets the prefix "fields." and is sorted under that new name, which
// is why "fields.level" comes before "level" in the JSON line.
TEST_F(LoggerTest, FieldsNeverOverwriteTheEntrysOwnKeys) {
  Entry().WithField("msg", "field").WithField("time", "t").Log(kInfo, "real");
  SetFormatter("json");
  Entry().WithField("level", "x").Log(kInfo, "real");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" msg=real fields.msg=field fields.time=t"));
  EXPECT_THAT(lines[1], HasSubstr(R"("fields.level":"x","level":"info","msg":"real")"));
}

// A level admits entries whose number is not above it, so 0 still lets panic through. The -1 case
// wraps to 4294967295 as uint32_t and admits everything.
TEST_F(LoggerTest, LevelLetsThroughEveryEntryUpToItsNumber) {
  struct Case {
    uint32_t level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"panic"}},
      {2, {"panic", "fatal", "error"}},
      {4, {"panic", "fatal", "error", "warning", "info"}},
      {5, {"panic", "fatal", "error", "warning", "info", "debug"}},
      {6, {"panic", "fatal", "error", "warning", "info", "debug", "trace"}},
      {static_cast<uint32_t>(int64_t{-1}), {"panic", "fatal", "error", "warning", "info", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case keeps lines of earlier cases out of Lines().
    sink_ = std::make_shared<MemorySink>();
    SetOutput(sink_);
    SetLevel(c.level);
    // Log() with kPanic or kFatal just writes the entry; the loop relies on it returning so that
    // the lower levels are tried too.
    for (auto level : {kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace}) Entry().Log(level, "m");
    std::vector<std::string> written;
    for (const auto& line : Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(" level=([a-z]+) ")));
      written.push_back(m[1]);
    }
    EXPECT_EQ(written, c.written) << "level " << c.level;
  }
}

TEST_F(LoggerTest, PlainFunctionsCarryNoFieldsAndContextEntriesCarryVersion) {
  // The reset level is info, which would swallow the Debugf line and leave three lines instead of
  // four.
  SetLevel(kDebug);
  SetVersion("v3.0.6");
  Debugf("d {}", 1);
  Warnf("w {}", 2);
  Errorf("e {}", 3);
  WithContext(Context::Background()).Infof("plain context");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" level=debug msg=\"d 1\""));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" level=warning msg=\"w 2\""));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" level=error msg=\"e 3\""));
  EXPECT_THAT(lines[3], ::testing::EndsWith(" msg=\"plain context\" version=v3.0.6"));
}

// The version differs from the other context values: it is written even when empty, hence the
// trailing "version=".
TEST_F(LoggerTest, EmptyContextValuesAddNoField) {
  // A context without values, or with empty texts, adds nothing but the version.
  Context ctx = NewTraceIDContext(NewTagContext(Context::Background(), ""), "");
  EXPECT_EQ(FromTagContext(ctx), "");
  EXPECT_FALSE(FromStackContext(ctx).has_value());
  WithContext(ctx).Infof("m");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" msg=m version="));
}

// The sink's error text ends up after the comma in the report. The second half shows that a
// failure is not sticky: the next entry is written normally, and the lost one is not retried.
TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  sink_->fail = true;
  std::string err = testing::CaptureFd(2, [] { Errorf("lost"); });
  EXPECT_EQ(err, "Failed to write to log, disk full\n");
  sink_->fail = false;
  Errorf("kept");
  EXPECT_THAT(sink_->Text(), HasSubstr("msg=kept"));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("lost")));
}

TEST_F(LoggerTest, FatalfEndsTheProcessEvenWhenSilenced) {
  // The "threadsafe" style runs the test anew in a child process, so SetUp() applies there as
  // well. Each statement must switch to standard error, the stream whose text EXPECT_EXIT matches.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutput(Stderr());
        Fatalf("gone {}", 1);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"gone 1\"\n$");
  // Level kPanic filters out the fatal entry, so standard error stays empty, yet the exit code is
  // still 1.
  EXPECT_EXIT(
      {
        SetOutput(Stderr());
        SetLevel(kPanic);
        Fatalf("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LoggerTest, TextFormIsColouredAndShortenedOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto terminal = std::make_shared<FdSink>(slave, /*owned=*/true, "/dev/pts");
  ASSERT_TRUE(terminal->IsTerminal());
  SetOutput(terminal);
  SetVersion("v3.0.6");
  WithContext(NewTagContext(Context::Background(), "__main__")).Warnf("注意 {}", "a b");
  // Detach the terminal from the logger before closing it, so that no later entry goes to a closed
  // sink.
  SetOutput(sink_);
  terminal->Close();

  std::string text;
  char buf[1024];
  pollfd pfd{master, POLLIN, 0};
  // The one-second timeout makes missing output fail the match below instead of blocking in
  // read(). Reading goes on until a newline, since a line may arrive in pieces.
  while (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLIN)) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(master);
  // The terminal layer may turn "\n" into "\r\n", so the carriage return is optional.
  EXPECT_TRUE(
      std::regex_match(text, std::regex("\x1b\\[33mWARN\x1b\\[0m\\[\\d{2}:\\d{2}:\\d{2}\\] 注意 a b "
                                        "\x1b\\[33mtag\x1b\\[0m=__main__ \x1b\\[33mversion\x1b\\[0m=v3.0.6\r?\n")))
      << text;
}

// PlainLine adds the newline itself while Printf takes it from the format; both must give exactly
// one line.
TEST(PlainLine, PrefixesLocalDateAndTime) {
  std::string err = testing::CaptureFd(2, [] {
    PlainLine("Fatal error config file:  x");
    Printf("job {}\n", 7);
  });
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Fatal error config file:  x
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} job 7
)"))) << err;
}

// Valid UTF-8 such as 中 stays readable, whereas a stray byte like 0xff, which cannot occur in
// UTF-8, becomes a hex escape.
TEST(Quote, EscapesLikeAQuotedText) {
  EXPECT_EQ(Quote("conf"), "\"conf\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("中\n"), "\"中\\n\"");
  EXPECT_EQ(Quote(std::string("\xff", 1)), R"("\xff")");
}

}  // namespace
}  // namespace morvath::logger
