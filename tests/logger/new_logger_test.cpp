/*
 * Drives NewLogger through temporary files, captured descriptors and in-memory sinks to show which
 * output, level and format are in force afterwards. The logger is state of the whole process, so
 * the fixture resets it around each test. Where a test installs a MemorySink before calling
 * NewLogger, entries that still reach the sink show that the output was left alone.
 */
#include "service/init/logger/new_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"
#include "tests/logger/capture.h"

namespace morvath::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MemorySink;
using ::testing::StartsWith;

config::Log Settings(int64_t level, std::string format = "", std::string output = "", std::string file = "") {
  config::Log settings;
  settings.Level = level;
  settings.Format = std::move(format);
  settings.Output = std::move(output);
  settings.OutputFile = std::move(file);
  return settings;
}

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetLogger();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvath-newlogger-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    testing::ResetLogger();
    // The error_code overload of remove_all keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string ReadFile(const std::string& path) {
    std::ostringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(NewLoggerTest, FileOutputCreatesDirectoriesAndAppends) {
  config::Log settings = Settings(4, "json", "file", dir_ + "/a/b/svc.log");
  // The second round opens a file that already has content; if opening truncated it, "start 1"
  // would be gone below.
  for (int start = 1; start <= 2; ++start) {
    auto release = NewLogger(settings);
    ASSERT_TRUE(release.has_value()) << release.error().Text();
    Errorf("start {}", start);
    (*release)();
  }
  std::string text = ReadFile(settings.OutputFile);
  EXPECT_THAT(text, HasSubstr(R"("msg":"start 1")"));
  EXPECT_THAT(text, HasSubstr(R"("msg":"start 2")"));
  EXPECT_LT(text.find("start 1"), text.find("start 2"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(NewLoggerTest, EntriesAfterReleaseReportTheFailedWrite) {
  std::string path = dir_ + "/svc.log";
  auto release = NewLogger(Settings(4, "", "file", path));
  ASSERT_TRUE(release.has_value());
  (*release)();
  (*release)();  // idempotent
  // The logger still points at the closed file, so the entry is lost and the failure is reported
  // on descriptor 2 instead.
  std::string err = testing::CaptureFd(2, [] { Errorf("服务退出"); });
  EXPECT_EQ(err, "Failed to write to log, write " + path + ": file already closed\n");
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(NewLoggerTest, OutputsOtherThanAFileNameLeaveOrSwitchTheOutput) {
  struct Case {
    // "File" and "STDERR" show that output names are matched by exact case, and "file" without a
    // name changes nothing.
    std::string output, output_file;
    bool stays;  // entries keep going to the previous output
  } cases[] = {
      {"", "", true}, {"File", dir_ + "/x.log", true}, {"STDERR", "", true}, {"file", "", true}, {"stderr", "", false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    SetOutput(sink);
    std::string err = testing::CaptureFd(2, [&] {
      auto release = NewLogger(Settings(4, "", c.output, c.output_file));
      ASSERT_TRUE(release.has_value());
      Errorf("entry");
      (*release)();
    });
    EXPECT_EQ(sink->Text().find("msg=entry") != std::string::npos, c.stays) << c.output;
    EXPECT_EQ(err.find("msg=entry") != std::string::npos, !c.stays) << c.output;
  }
  // The "File" case did pass this path, so its absence shows that no file was opened.
  EXPECT_FALSE(fs::exists(dir_ + "/x.log"));

  std::string out = testing::CaptureFd(1, [] {
    ASSERT_TRUE(NewLogger(Settings(4, "", "stdout")).has_value());
    Errorf("to stdout");
  });
  EXPECT_THAT(out, HasSubstr("level=error msg=\"to stdout\""));
}

TEST_F(NewLoggerTest, OpenFailureKeepsLevelAndFormButNotTheOutput) {
  // A regular file where a directory is needed makes the open fail with "Not a directory".
  std::ofstream(dir_ + "/plain") << "x";
  auto sink = std::make_shared<MemorySink>();
  SetOutput(sink);
  auto release = NewLogger(Settings(5, "json", "file", dir_ + "/plain/svc.log"));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().Text(), "open " + dir_ + "/plain/svc.log: Not a directory");
  EXPECT_EQ(GetLevel(), 5u);
  // Level 5 admits debug entries, and the old sink receives this one in JSON: both settings took
  // effect although the call failed.
  Debugf("still here");
  EXPECT_THAT(sink->Text(), StartsWith(R"({"level":"debug","msg":"still here")"));
}

TEST_F(NewLoggerTest, NegativeLevelLetsEverythingThrough) {
  auto sink = std::make_shared<MemorySink>();
  SetOutput(sink);
  ASSERT_TRUE(NewLogger(Settings(-1)).has_value());
  Entry().Log(kTrace, "trace entry");
  EXPECT_THAT(sink->Text(), HasSubstr("level=trace msg=\"trace entry\""));
}

}  // namespace
}  // namespace morvath::logger
