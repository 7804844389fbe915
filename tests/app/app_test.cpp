/*
 * Runs two programs, LIFECYCLE_BIN and MORVATH_BIN, as child processes and judges them from
 * outside: by exit code, captured output, a log file and service-manager notifications. The
 * LifecycleTest cases write a configuration into a temporary directory, may set LIFECYCLE_*
 * variables to slow, block or fail a step, and mostly wait for a marker line before sending a
 * signal, since an early signal would hit another phase than the one under test. Child::ExitCode()
 * waits for the process and joins the thread reading its pipes, so text fetched after it is
 * complete, while text fetched earlier is a snapshot. The MorvathCommandLine cases check flags,
 * help and sample configurations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/child.h"
#include "tests/support/notify_socket.h"

namespace morvath {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;

// Regex fragment, not literal text: it has to be joined into a std::regex. The offset must be
// numeric, such as +08:00; a time ending in Z does not match.
const std::string kTime = R"(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}")";

// Counts overlapping hits too, because the search resumes one character after the last hit: "aa"
// in "aaa" gives 2.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Asserts that the parts appear in `text` in the given order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  // End of the previous match. Searching from here means matches cannot overlap, and a part listed
  // twice must occur twice.
  std::size_t last = 0;
  for (const auto& part : parts) {
    auto pos = text.find(part, last);
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked
    // failed but carries on with its next statement.
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << part << "\nin:\n" << text;
    last = pos + part.size();
  }
}

// GoogleTest builds a new fixture object for each test, so each test gets its own directory and
// leaves nothing for the next.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the X characters in place with the name
    // it chose.
    char tmpl[] = "/tmp/morvath-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports failure without throwing, so a failed clean-up does not fail
    // the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes the one configuration file of this test and returns its path. A second call overwrites
  // the first text, so a loop that calls it must be done with the previous child.
  std::string Config(const std::string& text) {
    std::string path = dir_ + "/morvath.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can read it.
    std::ofstream(path) << text;
    return path;
  }
  // Builds the "log" member without outer braces, so callers can put other members beside it. The
  // level goes in bare, as a JSON number; the other values are quoted but not escaped, so they
  // must not contain quotes or backslashes.
  static std::string Log(const std::string& level, const std::string& format, const std::string& output,
                         const std::string& file = "") {
    return R"("log": {"level": )" + level + R"(, "format": ")" + format + R"(", "output": ")" + output +
           R"(", "outputfile": ")" + file + R"("})";
  }
  std::string dir_;
};

// The reverse of the build order mongo, redis, zeebe, mq. The newline in each entry makes the
// match reach the end of the line.
const std::string kReleaseOrder[] = {"release mq\n", "release zeebe\n", "release redis\n", "release mongo\n"};

TEST_F(LifecycleTest, HangupIsLoggedAndIgnoredThenTerminateReleasesAndExits) {
  std::string conf = Config(R"({"runmode": "debug", "printconfig": true, "redis": {"password": "s3cret"}, )" +
                            Log("4", "json", "stdout") + "}");
  Child child({LIFECYCLE_BIN, conf});
  ASSERT_TRUE(child.Started());
  // job_handler is the last start-up line on standard output that this test checks, so the
  // snapshots below already hold the earlier ones.
  ASSERT_TRUE(child.WaitForStdout("job_handler\n")) << child.Stderr();

  // The start line goes through the logger's initial state: text on standard error.
  std::string err = child.Stderr();
  // The process number must be the child's own pid, which ties the line to this run.
  EXPECT_TRUE(std::regex_search(
      err, std::regex("^" + kTime + " level=info msg=\"服务启动，运行模式：debug，版本号：v-test，进程号：" +
                      std::to_string(child.Pid()) + "\" tag=__main__ version=v-test\n")))
      << err;
  ExpectInOrder(err, {"built mongo\n", "built redis\n", "built zeebe\n", "built mq\n"});
  // Configuration (masked), subscription, "JobHandler:", job worker, in that order.
  std::string out = child.Stdout();
  // The lone closing brace marks the end of the printed configuration, so the lines after it must
  // follow the whole print and not fall inside it.
  ExpectInOrder(out, {"{\n \"RunMode\": \"debug\",\n", "\"Password\": \"******\"", "\n}\n", "receive_data\n",
                      "JobHandler:\n", "job_handler\n"});
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));

  child.Signal(SIGHUP);
  // Waiting for the log entry shows that the signal has been handled; checking Running() straight
  // after the kill could pass before the child had reacted.
  ASSERT_TRUE(child.WaitForStdout(R"("msg":"接收到信号[hangup]")")) << child.Stdout();
  EXPECT_TRUE(child.Running());

  // Two stop signals in quick succession: the second changes nothing.
  child.Signal(SIGTERM);
  // The child has not been reaped yet, so its pid cannot have passed to another process, and the
  // second signal is harmless even if the child has already ended.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.ExitCode(), 0);
  // Stdout() returns a copy, so it is fetched again to get what was written since the first
  // snapshot.
  out = child.Stdout();
  // Entries after the logger's set-up follow the configuration: JSON on standard output.
  EXPECT_THAT(out, HasSubstr(R"({"level":"info","msg":"接收到信号[hangup]","tag":"__main__","time":")"));
  EXPECT_EQ(Count(out, "接收到信号[terminated]"), 1u) << out;
  ExpectInOrder(out, {"接收到信号[hangup]", "接收到信号[terminated]", R"("msg":"服务退出","tag":"__main__")"});
  err = child.Stderr();
  ExpectInOrder(err, {kReleaseOrder[0], kReleaseOrder[1], kReleaseOrder[2], kReleaseOrder[3]});
  // The order check alone would accept a second release further on; the count rules out releasing
  // twice after two signals.
  EXPECT_EQ(Count(err, "release mq"), 1u);
}

TEST_F(LifecycleTest, EveryStopSignalReleasesInReverseOrderBeforeTheExitLine) {
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGQUIT, "quit"}, {SIGTERM, "terminated"}};
  // Logging goes to standard error because the release lines are written there too: order between
  // log entries and releases can only be checked within one stream.
  std::string conf = Config("{" + Log("4", "text", "stderr") + "}");
  for (const auto& c : cases) {
    Child child({LIFECYCLE_BIN, conf});
    ASSERT_TRUE(child.WaitForStdout("job_handler\n")) << child.Stderr();
    child.Signal(c.sig);
    EXPECT_EQ(child.ExitCode(), 0) << c.name;
    ExpectInOrder(child.Stderr(), {"msg=\"接收到信号[" + c.name + "]\" tag=__main__ version=v-test\n", kReleaseOrder[0],
                                   kReleaseOrder[1], kReleaseOrder[2], kReleaseOrder[3],
                                   "level=info msg=\"服务退出\" tag=__main__ version=v-test\n"});
  }
}

TEST_F(LifecycleTest, LastLinesReachTheLogFileBeforeItIsClosed) {
  // The fixture does not create logs/deep, so the service has to make the missing directories
  // itself.
  std::string log_file = dir_ + "/logs/deep/svc.log";
  std::string conf = Config("{" + Log("4", "text", "file", log_file) + "}");
  Child child({LIFECYCLE_BIN, conf});
  ASSERT_TRUE(child.WaitForStdout("job_handler\n")) << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.ExitCode(), 0);

  std::ostringstream file;
  // If the file is missing, nothing is copied and the text stays empty. The "not present" check
  // below would then pass, but the ordered check after it fails.
  file << std::ifstream(log_file).rdbuf();
  // The start line is logged before the configured logger takes over, so it belongs on standard
  // error and not in the file.
  EXPECT_THAT(file.str(), Not(HasSubstr("服务启动")));
  ExpectInOrder(file.str(), {"msg=\"接收到信号[terminated]\"", "msg=\"服务退出\""});
  std::string err = child.Stderr();
  EXPECT_THAT(err, HasSubstr("服务启动"));
  EXPECT_THAT(err, Not(HasSubstr("Failed to write to log")));
}

// The stop bound: jobs in hand get the grace (http.shutdowntimeout), then they are
// abandoned and the components they use are left alone; the process still ends with 0.
TEST_F(LifecycleTest, DrainWaitsForJobsInHandWithinTheGrace) {
  // job_seconds and grace are strings because they are pasted into the environment and the JSON.
  // With 1 s jobs and a 20 s grace the drain completes and four components are released; with 60 s
  // jobs and a 1 s grace only mq is, since the abandoned job may still use the others.
  struct Case {
    std::string name, job_seconds, grace;
    std::vector<std::string> released, kept;
    bool abandoned;
  } cases[] = {
      {"jobs finish in time", "1", "20", {"release mq", "release zeebe", "release redis", "release mongo"}, {}, false},
      {"jobs hang past the grace",
       "60",
       "1",
       {"release mq"},
       {"release zeebe", "release redis", "release mongo"},
       true},
  };
  for (const auto& c : cases) {
    std::string conf = Config(R"({"http": {"shutdowntimeout": )" + c.grace + "}, " + Log("4", "text", "stderr") + "}");
    Child child({LIFECYCLE_BIN, conf}, {{"LIFECYCLE_JOB_SECONDS", c.job_seconds}});
    ASSERT_TRUE(child.WaitForStdout("job_handler\n")) << child.Stderr();
    child.Signal(SIGTERM);
    // Bounded by grace + 2 s; the limit here only keeps a broken drain from hanging the test.
    ASSERT_TRUE(child.WaitForStderr("服务退出", std::chrono::seconds(10))) << c.name << "\n" << child.Stderr();
    EXPECT_EQ(child.ExitCode(), 0) << c.name;
    std::string err = child.Stderr();
    ExpectInOrder(err, {"接收到信号[terminated]", "drain\n"});
    for (const auto& line : c.released) EXPECT_THAT(err, HasSubstr(line + "\n")) << c.name;
    for (const auto& line : c.kept) EXPECT_THAT(err, Not(HasSubstr(line + "\n"))) << c.name;
    // The text names the 1 s grace of the second case; in the first case it must be absent.
    const std::string warning = "1 jobs still in hand after the 1s grace were abandoned";
    // Comparing the two booleans checks both directions: the warning appears when jobs were
    // abandoned and not otherwise.
    EXPECT_EQ(err.find(warning) != std::string::npos, c.abandoned) << c.name << "\n" << err;
  }
}

// A stop signal during start-up ends it at once with status 0: a step that lets go is
// released with what was built before it; one that does not is left behind.
TEST_F(LifecycleTest, StopSignalDuringStartupAbandonsIt) {
  // Both knobs hold start-up at redis. In the slow case the step lets go, so mongo, built before
  // it, is released; in the stuck case just the message is required. The closing quote after
  // "signal" in the first message keeps it from matching the longer one of the second.
  struct Case {
    std::string knob;
    std::vector<std::string> err_has;
  } cases[] = {
      {"LIFECYCLE_SLOW_AT", {"release mongo\n", "msg=\"start-up abandoned on a stop signal\""}},
      {"LIFECYCLE_STUCK_AT", {"start-up abandoned on a stop signal (a start-up step was still running)"}},
  };
  for (const auto& c : cases) {
    Child child({LIFECYCLE_BIN, Config("{" + Log("4", "text", "stderr") + "}")}, {{c.knob, "redis"}});
    // Once this line is out, mongo is built and redis is in progress, which is the state the
    // expectations assume.
    ASSERT_TRUE(child.WaitForStderr("building redis\n")) << child.Stderr();
    child.Signal(SIGINT);
    // The component would take 30 s; start-up lets go within a second.
    ASSERT_TRUE(child.WaitForStderr("start-up abandoned", std::chrono::seconds(5))) << c.knob << child.Stderr();
    EXPECT_EQ(child.ExitCode(), 0) << c.knob;
    std::string err = child.Stderr();
    for (const auto& part : c.err_has) EXPECT_THAT(err, HasSubstr(part)) << c.knob;
    EXPECT_THAT(err, Not(HasSubstr("built redis"))) << c.knob;
    // "JobHandler:" is printed late in start-up, so its absence shows that the remaining steps
    // were not run after the signal.
    EXPECT_THAT(child.Stdout(), Not(HasSubstr("JobHandler:"))) << c.knob;
  }
}

// Under a service manager: STATUS= lines on the way, READY=1 only once the job worker is
// open, STOPPING=1 at the stop signal (also during start-up, and then no READY=1). The
// ignored-key warning names the file read, once, after the start line.
TEST_F(LifecycleTest, NotifiesTheServiceManagerOverNotifySocket) {
  // In the "running" case the test waits for the READY=1 message and leaves signal_after empty; in
  // the other it waits for that text on standard error, as no READY=1 will come.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string signal_after;  // stderr text after which SIGTERM is sent
    bool ready;
  } cases[] = {
      {"running", {}, "", true},
      {"during start-up", {{"LIFECYCLE_SLOW_AT", "redis"}}, "building redis\n", false},
  };
  for (const auto& c : cases) {
    // Created before the child, which needs the socket path in its environment, and destroyed
    // after it because locals are destroyed in reverse order.
    testing::NotifySocket notify;
    ASSERT_TRUE(notify.Ok()) << notify.Path();
    auto env = c.env;
    env["NOTIFY_SOCKET"] = notify.Path();
    // The misspelt "reddis" is deliberate: the warning must report it as the dotted path
    // reddis.addrs.
    const std::string path = Config("{" + Log("4", "text", "stderr") + R"(, "reddis": {"addrs": ["x:1"]}})");
    Child child({LIFECYCLE_BIN, path}, env);
    std::vector<std::string> got;
    if (c.ready) {
      got = notify.Until("READY=1");
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got.back(), "READY=1\nSTATUS=running: job worker open") << c.name;
      // Written (and flushed) before READY=1; the pipe's reader may still be behind.
      EXPECT_TRUE(child.WaitForStdout("JobHandler:", std::chrono::seconds(5))) << c.name;
    } else {
      ASSERT_TRUE(child.WaitForStderr(c.signal_after)) << c.name << child.Stderr();
    }
    child.Signal(SIGTERM);
    auto stop = notify.Until("STOPPING=1");
    // Joins the messages of both waits in order of arrival, so front() is the first one of the
    // whole run and back() the stop message.
    got.insert(got.end(), stop.begin(), stop.end());
    EXPECT_EQ(child.ExitCode(), 0) << c.name;
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_THAT(got.back(), ::testing::StartsWith("STOPPING=1\nSTATUS=stopping")) << c.name;
    EXPECT_EQ(got.front(), "STATUS=loading the configuration") << c.name;
    // Counted over the whole run, so a second READY=1, or one sent after a stop during start-up,
    // is noticed.
    std::size_t ready = 0;
    for (const auto& m : got) ready += Count(m, "READY=1");
    EXPECT_EQ(ready, c.ready ? 1u : 0u) << c.name;
    const std::string err = child.Stderr();
    EXPECT_EQ(Count(err, "keys ignored"), 1u) << err;
    ExpectInOrder(err, {"服务启动", "level=warning msg=\"configuration file " + path +
                                        ": keys ignored, the service does not use them: reddis.addrs\""});
  }
}

TEST_F(LifecycleTest, StartupFailuresAreLoggedThroughTheConfiguredLogger) {
  // A regular file used as a directory: opening plain/svc.log below it fails with "Not a
  // directory", whatever the user's rights.
  std::ofstream(dir_ + "/plain") << "x";
  // When zeebe fails, redis and mongo are released in reverse order, but not zeebe, which was not
  // built. At level 1 the error entry is suppressed, yet the exit code stays 1. When the log file
  // cannot be opened, the error goes to standard error in the configured JSON format, before mongo
  // is built.
  struct Case {
    std::string name, log, fail_at;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
  } cases[] = {
      {"component",
       Log("4", "text", "stderr"),
       "zeebe",
       {"release redis\nrelease mongo\n", "level=error msg=\"zeebe: cannot connect\" tag=__main__ version=v-test\n"},
       {"release zeebe"}},
      {"silent below error", Log("1", "text", "stderr"), "mongo", {}, {"level=error", "cannot connect"}},
      {"log file",
       Log("4", "json", "file", dir_ + "/plain/svc.log"),
       "",
       {R"({"level":"error","msg":"log file (log.outputfile=)" + dir_ + R"(/plain/svc.log): open )" + dir_ +
        R"(/plain/svc.log: Not a directory","tag":"__main__",)"},
       {"built mongo"}},
  };
  for (const auto& c : cases) {
    Child child({LIFECYCLE_BIN, Config("{" + c.log + "}")}, {{"LIFECYCLE_FAIL_AT", c.fail_at}});
    // No signal is sent: the process has to end by itself.
    EXPECT_EQ(child.ExitCode(), 1) << c.name;
    EXPECT_THAT(child.Stdout(), Not(HasSubstr("JobHandler:"))) << c.name;
    std::string err = child.Stderr();
    // Holds for the level 1 case too, because the start line is written before the configured
    // level applies.
    EXPECT_THAT(err, HasSubstr("服务启动")) << c.name;
    for (const auto& part : c.err_has) EXPECT_THAT(err, HasSubstr(part)) << c.name;
    for (const auto& part : c.err_lacks) EXPECT_THAT(err, Not(HasSubstr(part))) << c.name;
  }
}

TEST_F(LifecycleTest, ConfigurationFailuresEndTheProcessWithStatusOne) {
  // The first path names a file that does not exist, and the message gives its name without the
  // extension. The second file exists, but has a word where poolsize needs a number.
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir_ + "/absent.yaml", "Fatal error config file:  Config File \"absent\" Not Found in \"[" + dir_ + "]\""},
      {Config(R"({"redis": {"poolsize": "many"}})"), "unable to decode into struct:  "},
  };
  for (const auto& c : cases) {
    Child child({LIFECYCLE_BIN, c.path});
    EXPECT_EQ(child.ExitCode(), 1) << c.path;
    std::string err = child.Stderr();
    // These failures come before the start line and carry a plain date and time prefix instead of
    // the time="..." field of the logger.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << err;
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_THAT(err, Not(HasSubstr("服务启动")));
  }
}

// ---- the real binary ----

const std::vector<std::string> kHelpParts = {
    "morvath",   "历史数据服务",     "v3.0.6", "--conf", "-c", "配置文件(.json,.yaml,.toml)",
    "show help", "print the version"};

TEST(MorvathCommandLine, HelpVersionAndUsageErrors) {
  // The backslashes are part of the expected output, since the text format escapes quotes inside
  // msg.
  const std::string kRequired = R"(level=error msg="Required flag \"conf\" not set" tag=__main__ version=v3.0.6)";
  // Usage errors expect exit code 2 and one logged line, and still print the help text on standard
  // output after the prefix. Help and version requests expect 0 and an empty standard error, even
  // without --conf.
  struct Case {
    std::vector<std::string> args;
    std::string stdout_prefix;  // then the help text, unless `version`
    bool version;
    std::string stderr_line;  // the one logged line, or empty
    int exit_code;
  } cases[] = {
      {{"--version"}, "morvath version v3.0.6\n", true, "", 0},
      {{"-v"}, "morvath version v3.0.6\n", true, "", 0},
      {{}, "", false, kRequired, 2},
      {{"ignored", "positional"}, "", false, kRequired, 2},
      {{"help"}, "", false, "", 0},
      {{"-h"}, "", false, "", 0},
      {{"--help", "-c", "x.json"}, "", false, "", 0},
      {{"--bogus"},
       "Incorrect Usage. flag provided but not defined: -bogus\n\n",
       false,
       R"(level=error msg="flag provided but not defined: -bogus" tag=__main__ version=v3.0.6)",
       2},
      {{"-c"},
       "Incorrect Usage. flag needs an argument: -c\n\n",
       false,
       R"(level=error msg="flag needs an argument: -c" tag=__main__ version=v3.0.6)",
       2},
  };
  for (const auto& c : cases) {
    // The program is started by path, without a PATH search, so argv[0] has to be the full
    // location of the binary.
    std::vector<std::string> argv = {MORVATH_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(child.ExitCode(), c.exit_code) << label;
    std::string out = child.Stdout();
    if (c.version) {
      // Version output is compared whole, so help text printed after it would fail; the other
      // cases fix just the beginning.
      EXPECT_EQ(out, c.stdout_prefix) << label;
    } else {
      EXPECT_THAT(out, ::testing::StartsWith(c.stdout_prefix)) << label;
      for (const auto& part : kHelpParts) EXPECT_THAT(out, HasSubstr(part)) << label;
    }
    std::string err = child.Stderr();
    if (c.stderr_line.empty()) {
      EXPECT_EQ(err, "") << label;
    } else {
      // regex_match has to cover the whole text, so a second line on standard error fails. The
      // inner replace puts a backslash before special characters to make the expected line
      // literal: v3.0.6 becomes v3\.0\.6.
      EXPECT_TRUE(std::regex_match(
          err, std::regex("^" + kTime + " " +
                          std::regex_replace(c.stderr_line, std::regex(R"([\\\"\[\]\(\)\.\-])"), R"(\$&)") + "\n$")))
          << label << "\n"
          << err;
    }
  }
}

// The start line is logged before any component is built, so this holds whether or not
// the servers named in the samples are reachable: after a stop signal the process ends
// with status 0 (stopped, or start-up abandoned) or 1 (a server refused at once).
TEST(MorvathCommandLine, SampleConfigurationsOfEveryFormStartTheService) {
  const std::string root = MORVATH_SOURCE_DIR;
  // Covers the short and long flag, each with the value as a separate argument and after "=", over
  // JSON, YAML and TOML files. The last case adds positional arguments, which must not prevent the
  // start.
  std::vector<std::vector<std::string>> cases = {
      {"-c", root + "/configs/json/morvath.json"},
      {"--conf", root + "/configs/morvath.yaml"},
      {"--conf=" + root + "/configs/toml/morvath.toml"},
      {"-c=" + root + "/configs/json/morvath.json", "extra", "args"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {MORVATH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // No admin listener: the samples' port may be taken by another run on this machine.
    Child child(argv, {{"HTTP.PORT", "0"}});
    std::string label = ::testing::PrintToString(args);
    // Waits for the first complete line of any content; the expression below then checks that it
    // is the start line.
    ASSERT_TRUE(child.WaitForStderr("\n")) << label;
    child.Signal(SIGTERM);
    EXPECT_THAT(child.ExitCode(), ::testing::AnyOf(0, 1)) << label;
    std::string err = child.Stderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex("^" + kTime + " level=info msg=\"服务启动，运行模式：release，版本号：v3.0.6，进程号：" +
                        std::to_string(child.Pid()) + "\" tag=__main__ version=v3.0.6\n")))
        << label << "\n"
        << err;
  }
}

}  // namespace
}  // namespace morvath
