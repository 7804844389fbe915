// Built with ThreadSanitizer only: the suppressions (tests/tsan.supp) silence gRPC's own
// reports but still let a race of ours beside gRPC calls through. A child run of this
// executable has a job handler write a value that the test thread then reads without
// synchronisation, while the worker talks to the gateway double over gRPC; the child must
// end with exactly that one report.
#if defined(__SANITIZE_THREAD__)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/client.h"
#include "tests/fakes/gateway/gateway_double.h"

extern char** environ;

namespace morvath::zeebe {
namespace {

using ::testing::HasSubstr;

// Never run by the test list (disabled): the racy program that the canary runs as a child.
TEST(DISABLED_TsanCanaryChild, HandlerWritesWhatTheTestThreadReadsUnsynchronised) {
  fakes::gateway::GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  ActivatedJob job;
  job.Type = "prevData";
  job.Key = 42;
  job.Variables = "{}";
  job.CustomHeaders = "{}";
  gateway.AddJob(job);
  auto built = NewZeebe({gateway.Address(), true});
  ASSERT_TRUE(built) << built.error().Text();

  int64_t handled_key = 0;           // written by the handler, read by this thread: the race
  std::atomic<bool> handled{false};  // relaxed on both sides, so it orders nothing
  auto worker =
      built->component->NewJobWorker()
          .JobType("prevData")
          .Handler([&](JobClient& client, const ActivatedJob& j) {
            handled_key = j.Key;
            handled.store(true, std::memory_order_relaxed);
            (void)client.CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(10)), j.Key, "{}");
          })
          .Open();
  ASSERT_TRUE(worker) << worker.error().Text();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!handled.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handled_key, 42);
  (*worker)->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  built->release();
  gateway.Stop();
}

std::string ReadAll(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TsanCanary, ARaceOfOursBesideGrpcIsReportedDespiteTheSuppressions) {
  char dir_template[] = "/tmp/morvath-tsan-canary-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TSAN_OPTIONS=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("TSAN_OPTIONS=suppressions=" MORVATH_SOURCE_DIR "/tests/tsan.supp:halt_on_error=0:log_path=" +
                (dir / "report").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_TsanCanaryChild.*";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string report = ReadAll(dir);
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 66) << report;  // ThreadSanitizer's exit status after a report
  EXPECT_EQ(Count(report, "WARNING: ThreadSanitizer:"), 1u) << report;
  EXPECT_THAT(report, HasSubstr("WARNING: ThreadSanitizer: data race"));
  // Both accesses are ours: the handler's write and the test thread's read.
  EXPECT_GE(Count(report, "tsan_canary_test.cpp"), 2u) << report;
}

}  // namespace
}  // namespace morvath::zeebe

#endif  // __SANITIZE_THREAD__
