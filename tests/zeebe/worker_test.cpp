// The gateway client and its job worker against the in-process gateway double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/init/zeebe/client.h"
#include "tests/bll/log_capture.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/zeebe/test_support.h"

namespace morvath::zeebe {
namespace {

using fakes::gateway::Call;
using fakes::gateway::GatewayDouble;
using testing::Gate;
using ::testing::HasSubstr;
using testing::ZeebeEnv;

// Upper bound for waits that normally end much sooner. A wait that runs out returns false, so a
// stuck worker fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(20);

// Leaves Key unset: a test takes the key that AddJob returns, or sets one itself when it sends a
// command for a job that was never activated.
ActivatedJob Job(std::string type = "prevData", int32_t retries = 3) {
  ActivatedJob j;
  j.Type = std::move(type);
  j.BpmnProcessId = "proc";
  j.ElementId = "task_1";
  j.CustomHeaders = R"({"config":"{}"})";
  j.Variables = R"({"#project":"p1"})";
  j.Retries = retries;
  return j;
}

// Fixture with one gateway double, one gate and at most one client. Members are destroyed in
// reverse order, so the client goes before the gateway, the gateway before the gate that handlers
// may point to, and the environment is restored last.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = gateway_.Start();
    ASSERT_TRUE(port) << port.error().Text();
  }
  void TearDown() override {
    gate_.Open();  // let held handlers end, also when a test stopped early
    // The client is released while the gateway is still up, so handlers just let go can still get
    // an answer. built_ is empty when a test made its own client or reset this one.
    if (built_) built_->release();
    gateway_.Stop();
  }
  // The client is owned by built_, so the returned reference stays good after release() but not
  // after built_ is reset or another Connect replaces it.
  Client& Connect(const std::string& address) {
    auto built = NewZeebe({address, true});
    EXPECT_TRUE(built) << built.error().Text();
    built_ = std::move(*built);
    return *built_->component;
  }
  Client& Connect() { return Connect(gateway_.Address()); }
  // Several tests drop the returned pointer and the worker still polls, so a caller keeps it only
  // to stop, drain or ask for health. A failed Open is recorded as a test failure and gives
  // nullptr.
  std::shared_ptr<JobWorker> Open(Client& client, JobHandler handler, std::shared_ptr<metrics::Metrics> m = nullptr) {
    auto worker = client.NewJobWorker().JobType("prevData").Handler(std::move(handler)).Metrics(std::move(m)).Open();
    EXPECT_TRUE(worker) << worker.error().Text();
    return worker ? *worker : nullptr;
  }
  // Waits for at least n, so a test that needs an exact number checks the size itself. Refused
  // completions are not in the list: the metrics test sends four, has one refused and finds three.
  bool WaitCompletions(std::size_t n) {
    return gateway_.WaitUntil([&] { return gateway_.Completions().size() >= n; }, kWait);
  }

  // Declared first, so the ZEEBE_* variables are gone before the gateway or a client exists and
  // come back only after both are destroyed.
  ZeebeEnv env_;
  Gate gate_;
  GatewayDouble gateway_;
  // Optional because each test chooses when to connect and to which address, some only after
  // stopping the gateway.
  std::optional<Built<std::shared_ptr<Client>>> built_;
};

// Completes each job with its element id as the only variable.
JobHandler Completing(Gate* gate = nullptr) {
  // The gate is captured as a plain pointer and must outlive every handler call. With nullptr the
  // handler completes its job straight away.
  return [gate](JobClient& client, const ActivatedJob& job) {
    // Held before the command is sent, so a job waiting here is still in hand for the worker and
    // unanswered for the gateway.
    if (gate != nullptr) gate->Pass();
    // The pieces join into one JSON object: element id task_1 gives {"task_1":1}.
    auto st = client.CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(10)), job.Key,
                                 R"({")" + job.ElementId + R"(":1})");
    EXPECT_TRUE(st) << st.error().Text();
  };
}

TEST_F(WorkerTest, ActivationRequestCarriesTheDefaultValues) {
  Client& client = Connect();
  Open(client, Completing());
  ASSERT_TRUE(gateway_.WaitUntil([&] { return !gateway_.Activations().empty(); }, kWait));
  auto a = gateway_.Activations().front();
  EXPECT_EQ(a.type, "prevData");
  EXPECT_EQ(a.worker, "default");
  // Both times are in milliseconds: 300000 is five minutes, and the request timeout of 10000 is
  // the 10 s long poll.
  EXPECT_EQ(a.timeout, 300000);
  // Nothing is in hand yet, so the worker asks for its full 32. Later requests ask only for what
  // is missing to that number.
  EXPECT_EQ(a.max_jobs, 32);
  EXPECT_EQ(a.request_timeout, 10000);
  EXPECT_TRUE(a.fetch_variables.empty());
  EXPECT_TRUE(a.authorization.empty());
}

TEST_F(WorkerTest, HandlerSeesTheJobAndCompletesIt) {
  Client& client = Connect();
  std::mutex mu;
  std::vector<ActivatedJob> seen;
  Open(client, [&](JobClient& jc, const ActivatedJob& job) {
    {
      // Handlers run on the worker's threads, so the list needs the lock. The inner scope frees it
      // before the completion is sent, so the lock is not held across a gRPC call.
      std::lock_guard lock(mu);
      seen.push_back(job);
    }
    Completing()(jc, job);
  });
  // Added after the worker is polling: the long-polling call hands it out.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return !gateway_.Activations().empty(); }, kWait));
  ActivatedJob added = Job();
  added.ProcessInstanceKey = 77;
  added.ProcessDefinitionVersion = 3;
  int64_t key = gateway_.AddJob(added);
  ASSERT_TRUE(WaitCompletions(1));

  auto done = gateway_.Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].job_key, key);
  EXPECT_EQ(done[0].variables, R"({"task_1":1})");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, key);
  EXPECT_EQ(seen[0].Type, "prevData");
  EXPECT_EQ(seen[0].BpmnProcessId, "proc");
  EXPECT_EQ(seen[0].ElementId, "task_1");
  EXPECT_EQ(seen[0].CustomHeaders, R"({"config":"{}"})");
  EXPECT_EQ(seen[0].Variables, R"({"#project":"p1"})");
  EXPECT_EQ(seen[0].Retries, 3);
  EXPECT_EQ(seen[0].ProcessInstanceKey, 77);
  EXPECT_EQ(seen[0].ProcessDefinitionVersion, 3);
  // Job() sets neither Worker nor Deadline, so these two values show that the handler got the job
  // as activated, not as added.
  EXPECT_EQ(seen[0].Worker, "default");
  EXPECT_GT(seen[0].Deadline, 0);
}

TEST_F(WorkerTest, AtMostFourHandlersRunAtOnce) {
  // Added before the client connects, so the first activation finds all twelve waiting and
  // handlers are short of threads, not of jobs.
  for (int i = 0; i < 12; ++i) gateway_.AddJob(Job());
  Gate& gate = gate_;
  Client& client = Connect();
  Open(client, Completing(&gate));
  ASSERT_TRUE(gate.WaitRunning(4, kWait));
  // Eight more jobs are in hand, but no fifth handler starts while four are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gate.Running(), 4);
  gate.Open();
  ASSERT_TRUE(WaitCompletions(12));
  // The gate keeps the peak, so this covers the whole run and not just the moment sampled above.
  EXPECT_EQ(gate.MaxRunning(), 4);
}

TEST_F(WorkerTest, NoActivationWhileMoreThanTenJobsAreInHand) {
  // Exactly the 32 jobs a fresh worker asks for, so one activation empties the gateway and the
  // count of calls starts from a known 1.
  for (int i = 0; i < 32; ++i) gateway_.AddJob(Job());
  Gate& gate = gate_;
  Client& client = Connect();
  Open(client, Completing(&gate));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.PendingJobs() == 0; }, kWait));
  ASSERT_EQ(gateway_.Activations().size(), 1u);
  EXPECT_EQ(gateway_.Activations()[0].jobs_returned, 32);

  // 21 jobs finish: 11 stay in hand, so the poller keeps waiting.
  for (int i = 1; i <= 21; ++i) {
    gate.Release(1);
    // Waiting for each completion before the next permit keeps the number in hand exact: 32 - i
    // after round i.
    ASSERT_TRUE(WaitCompletions(i));
  }
  // With 11 in hand, four are held at the gate and seven are queued. Once four are held again, the
  // last released handler has been replaced and the state is steady.
  ASSERT_TRUE(gate.WaitRunning(4, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five poll intervals
  EXPECT_EQ(gateway_.Activations().size(), 1u);

  // The 22nd leaves 10 in hand: the next activation asks for the 22 missing to 32.
  gate.Release(1);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Activations().size() >= 2; }, kWait));
  EXPECT_EQ(gateway_.Activations()[1].max_jobs, 22);
  gate.Open();
  ASSERT_TRUE(WaitCompletions(32));
}

TEST_F(WorkerTest, RecoversWhenTheGatewayComesUpLater) {
  // The client gets a fixed address, so the number is kept here and the gateway is later started
  // on that same port.
  int port = gateway_.Port();
  gateway_.Stop();  // the port is known but nothing listens yet
  ::testing::internal::CaptureStderr();
  Client& client = Connect("127.0.0.1:" + std::to_string(port));
  Open(client, Completing());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(gateway_.Start(port));
  int64_t key = gateway_.AddJob(Job());
  // Kept and asserted only after the capture has ended: an ASSERT that returned from here would
  // leave stderr captured for the tests that follow.
  bool done = WaitCompletions(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(gateway_.Completions()[0].job_key, key);
  EXPECT_THAT(err, HasSubstr("Failed to activate jobs for worker default: rpc error: code = Unavailable"));

  // A loss while running: the gateway goes away and comes back on the same port.
  gateway_.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(gateway_.Start(port));
  key = gateway_.AddJob(Job());
  // The double keeps its completions over a restart, so the first job still counts and the new one
  // is at index 1.
  ASSERT_TRUE(WaitCompletions(2));
  EXPECT_EQ(gateway_.Completions()[1].job_key, key);
}

// One refused activation: the gRPC status code and message the gateway answers with, and whether
// the worker must write the failure to stderr.
struct ActivationError {
  // Used twice: as the test's name suffix, which must therefore be letters and digits, and as the
  // code name expected in the log line.
  std::string name;
  int code;
  std::string message;
  bool logged;
};

// GoogleTest finds this by argument lookup and prints the case readably in failure messages,
// instead of as raw bytes.
void PrintTo(const ActivationError& c, std::ostream* os) {
  *os << c.name << " {code " << c.code << ", " << ::testing::PrintToString(c.message) << "}";
}

class ActivationErrorTest : public WorkerTest, public ::testing::WithParamInterface<ActivationError> {};

TEST_P(ActivationErrorTest, LoggedUnlessExhaustedAndRetriedOnTheNextPoll) {
  const auto& c = GetParam();
  // The next two activations fail and the third gets the job. That is why the checks below expect
  // at least three activations and exactly two counted errors.
  gateway_.FailNext(Call::kActivate, c.code, c.message, 2);
  gateway_.AddJob(Job());
  ::testing::internal::CaptureStderr();
  auto m = std::make_shared<metrics::Metrics>();
  Client& client = Connect();
  auto worker = Open(client, Completing(), m);
  bool done = WaitCompletions(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  // At least, not exactly: the worker may have polled again by the time this is read.
  EXPECT_GE(gateway_.Activations().size(), 3u);
  EXPECT_EQ(m->gateway_activation_errors.Value(), 2u);
  // Healthy again once the poller has seen the successful call end.
  EXPECT_TRUE(gateway_.WaitUntil([&] { return worker->ActivationHealth().has_value(); }, kWait));
  if (c.logged) {
    EXPECT_THAT(err, HasSubstr("Failed to activate jobs for worker default: rpc error: code = " + c.name +
                               " desc = " + c.message));
  } else {
    EXPECT_THAT(err, ::testing::Not(HasSubstr(c.message)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ActivationErrorTest,
                         ::testing::Values(ActivationError{"ResourceExhausted", 8, "too busy", false},
                                           ActivationError{"Unavailable", 14, "broker down", true},
                                           ActivationError{"Internal", 13, "boom", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WorkerTest, FailJobLowersRetriesByOneAndFormatsTheMessage) {
  Client& client = Connect();
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  // retries is what the job carries and sent is what must reach the gateway: 3 becomes 2, and the
  // last try, 1, becomes 0.
  struct Case {
    int32_t retries;
    int32_t sent;
  };
  for (Case c : {Case{3, 2}, Case{1, 0}}) {
    ActivatedJob job = Job("prevData", c.retries);
    // Gives keys 103 and 101, so each recorded failure can be traced to its case.
    job.Key = 100 + c.retries;
    auto st = FailJob(ctx, client.Jobs(), job, "tag {} missing: {}", "t1", 42);
    ASSERT_TRUE(st) << st.error().Text();
  }
  auto failures = gateway_.Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].job_key, 103);
  EXPECT_EQ(failures[0].retries, 2);
  EXPECT_EQ(failures[0].error_message, "tag t1 missing: 42");
  EXPECT_EQ(failures[1].job_key, 101);
  EXPECT_EQ(failures[1].retries, 0);
}

TEST_F(WorkerTest, FailJobErrors) {
  Client& client = Connect();
  ActivatedJob job = Job();
  job.Key = 7;
  // Status code 5 is NotFound, which the error text below spells out after the prefix that names
  // the job.
  gateway_.FailNext(Call::kFail, 5, "job not found");
  auto st = FailJobText(Context::Background().WithTimeout(std::chrono::seconds(10)), client.Jobs(), job, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fail job 7: rpc error: code = NotFound desc = job not found");

  // The caller's deadline applies: an expired context sends nothing.
  auto expired = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  st = FailJobText(expired, client.Jobs(), job, "x");
  ASSERT_FALSE(st);
  // The text has no "rpc error" part, unlike the refusal above: here the context's own error is
  // reported.
  EXPECT_EQ(st.error().Text(), "fail job 7: context deadline exceeded");
  // Covers both attempts: the refused command is not recorded as a failure, and the expired one
  // was not sent.
  EXPECT_TRUE(gateway_.Failures().empty());
}

TEST_F(WorkerTest, TopologyAndClose) {
  Client& client = Connect();
  auto topology = client.Topology(Context::Background().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(topology) << topology.error().Text();
  EXPECT_EQ(topology->gateway_version, "double");
  ASSERT_EQ(topology->brokers.size(), 1u);
  EXPECT_EQ(topology->brokers[0].host, "127.0.0.1");

  Open(client, Completing());
  built_->release();
  built_->release();  // idempotent
  // release() leaves the client object in built_, so the reference still works. The context has no
  // deadline, so the refusal must come from the closed client itself and not from a timeout.
  auto st = client.Jobs().CompleteJob(Context::Background(), 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zeebe client is closed");
  EXPECT_FALSE(client.NewJobWorker().JobType("prevData").Handler(Completing()).Open());
  EXPECT_FALSE(client.Close());
}

TEST_F(WorkerTest, UnreachableGatewayDoesNotFailNewZeebe) {
  int port = gateway_.Port();
  gateway_.Stop();
  // Creating a client does not need a connection; the first command is what reports that nobody
  // listens. This client is local, so TearDown does not know it and the test releases it itself.
  auto built = NewZeebe({"127.0.0.1:" + std::to_string(port), true});
  ASSERT_TRUE(built) << built.error().Text();
  auto st = built->component->Jobs().CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(5)), 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("code = Unavailable"));
  built->release();
}

// CPU seconds (user and system) the process has used so far.
double ProcessCpuSeconds() {
  rusage ru{};
  // RUSAGE_SELF adds up all threads of the process, so the poller's and gRPC's threads are
  // included. Only the difference between two readings means anything.
  getrusage(RUSAGE_SELF, &ru);
  // Joins whole seconds and microseconds: 2 s and 500000 µs give 2.5.
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Counts matches that do not overlap, as the search goes on behind each hit: "aa" is found twice
// in "aaaa". The needle must not be empty, or the search would not advance.
std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using app::bll::testing_support::LogCapture;

// Returns copies in the order they were logged, so the result stays valid while the worker goes on
// logging.
std::vector<LogCapture::Line> LinesWith(const LogCapture& log, const std::string& needle) {
  std::vector<LogCapture::Line> out;
  for (auto& l : log.Lines()) {
    if (l.msg.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(WorkerTest, MetricsCountEachJobAndTheGatewaysAnswerToItsCommand) {
  // The element id tells the handler what to do: four jobs are completed and two failed. With one
  // completion refused, that makes 3 completed, 2 failed and 1 lost.
  for (const char* element : {"complete", "complete", "complete", "complete", "fail", "fail"}) {
    ActivatedJob j = Job();
    j.ElementId = element;
    gateway_.AddJob(j);
  }
  gateway_.FailNext(Call::kComplete, 5, "job not found");  // one completion is refused
  auto m = std::make_shared<metrics::Metrics>();
  // Atomic because up to four handlers run at the same time.
  std::atomic<int> returned{0};
  std::atomic<int> refused{0};
  Client& client = Connect();
  const std::string describe = client.Describe();
  Open(
      client,
      [&](JobClient& jc, const ActivatedJob& job) {
        EXPECT_EQ(jc.Describe(), describe);
        auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
        Status st = job.ElementId == "fail" ? FailJobText(ctx, jc, job, "no data") : jc.CompleteJob(ctx, job.Key, "{}");
        if (!st) ++refused;
        ++returned;
      },
      m);
  // The handler raises its counter before it returns to the worker, so the gauge is waited for as
  // well; otherwise the metrics could be read before the last job is settled.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return returned == 6 && m->jobs_in_hand.Value() == 0; }, kWait));

  EXPECT_EQ(refused, 1);
  EXPECT_EQ(m->jobs_activated.Value(), 6u);
  EXPECT_EQ(m->jobs_completed.Value(), 3u);
  EXPECT_EQ(m->jobs_failed.Value(), 2u);
  EXPECT_EQ(m->job_commands_lost.Value(), 1u);
  EXPECT_EQ(m->jobs_in_hand.Value(), 0);
  EXPECT_EQ(m->gateway_activation_errors.Value(), 0u);
  auto duration = m->job_duration.Read();
  // 3 completions and 2 failures; the refused command adds no sample.
  EXPECT_EQ(duration.count, 5u);  // acknowledged commands only
  EXPECT_GT(duration.sum, 0.0);
  EXPECT_EQ(gateway_.Completions().size(), 3u);
  EXPECT_EQ(gateway_.Failures().size(), 2u);
}

// CPU seconds the process may use while the gateway is down (a spinning poller uses about 3).
#if defined(__SANITIZE_THREAD__)
constexpr double kIdleCpuSeconds = 1.5;  // ThreadSanitizer multiplies the cost of gRPC's start-up
#else
// A sixth of one core over the 3 s window. It also has to cover the creation of the client, which
// falls between the two readings.
constexpr double kIdleCpuSeconds = 0.5;
#endif

TEST_F(WorkerTest, GatewayDownBacksOffWithoutSpinningAndTheRecoveryIsLoggedOnce) {
  int port = gateway_.Port();
  gateway_.Stop();  // nothing listens on the port for the next 3 s
  // Two outputs are watched here: failed activations are read from stderr, the recovery from this
  // log capture.
  LogCapture log;
  auto m = std::make_shared<metrics::Metrics>();
  ::testing::internal::CaptureStderr();
  const double cpu_before = ProcessCpuSeconds();
  Client& client = Connect("127.0.0.1:" + std::to_string(port));
  auto worker = Open(client, Completing(), m);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu = ProcessCpuSeconds() - cpu_before;
  auto down = worker->ActivationHealth();
  std::string err = ::testing::internal::GetCapturedStderr();

  // Waits of at least 160, 320, 640 and 1280 ms after the first four failures leave room for
  // five attempts in 3 s; polling every 100 ms would write 30 lines.
  std::size_t written = CountOf(err, "Failed to activate jobs for worker default: rpc error: code = Unavailable");
  // The attempts fall at about 0, 160, 480, 1120 and 2400 ms at the earliest. The lower limit
  // tolerates a slow machine, the upper one leaves a single line to spare.
  EXPECT_GE(written, 2u);
  EXPECT_LE(written, 6u);
  EXPECT_LT(cpu, kIdleCpuSeconds) << "CPU seconds used while the gateway was down";
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), HasSubstr("code = Unavailable"));

  ASSERT_TRUE(gateway_.Start(port));
  gateway_.AddJob(Job());
  ASSERT_TRUE(WaitCompletions(1));
  // The job can be completed before the poller has logged its recovery, so the line is waited for
  // and not just looked up.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return !LinesWith(log, "job activation recovered").empty(); }, kWait));
  EXPECT_TRUE(worker->ActivationHealth());
  auto recovered = LinesWith(log, "job activation recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, "info");
  EXPECT_THAT(recovered[0].msg,
              ::testing::MatchesRegex(R"(job activation recovered after [0-9]+\.[0-9]s \([0-9]+ failed attempts\))"));
  // The number in the text must agree with the metric, so each failed attempt since the start has
  // to be counted in both.
  EXPECT_THAT(recovered[0].msg,
              HasSubstr("(" + std::to_string(m->gateway_activation_errors.Value()) + " failed attempts)"));
}

TEST_F(WorkerTest, ResourceExhaustedIsNotWrittenButBacksOff) {
  // Far more refusals than the test can use up, so the gateway stays busy until they are cancelled
  // below.
  gateway_.FailNext(Call::kActivate, 8, "too busy", 1000);
  LogCapture log;
  auto m = std::make_shared<metrics::Metrics>();
  ::testing::internal::CaptureStderr();
  Client& client = Connect();
  auto worker = Open(client, Completing(), m);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto busy = worker->ActivationHealth();
  std::size_t attempts = gateway_.Activations().size();
  // At least 160, 320 and 640 ms after the first three: four attempts in 1.5 s, not 15.
  EXPECT_GE(attempts, 2u);
  // At the earliest the attempts start at 0, 160, 480 and 1120 ms, which makes four; the limit
  // allows one more.
  EXPECT_LE(attempts, 5u);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Text(), HasSubstr("too busy"));

  // A count of 0 replaces the refusals that are left over from the 1000.
  gateway_.FailNext(Call::kActivate, 0, "", 0);  // the gateway answers normally again
  gateway_.AddJob(Job());
  bool done = WaitCompletions(1);
  // The poller writes a recovery line, if any, before its next activation.
  std::size_t after = gateway_.Activations().size();
  bool polled_again = gateway_.WaitUntil([&] { return gateway_.Activations().size() > after; }, kWait);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  ASSERT_TRUE(polled_again);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("too busy")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Failed to activate")));
  EXPECT_TRUE(LinesWith(log, "recovered").empty());  // nothing was written, so no recovery either
  // One less than the attempts seen, because the last of them may still have been open when the
  // refusals were cancelled.
  EXPECT_GE(m->gateway_activation_errors.Value(), attempts - 1);
  EXPECT_TRUE(worker->ActivationHealth());
}

TEST_F(WorkerTest, StopActivatingCancelsTheLongPollAndPollsNoMore) {
  Client& client = Connect();
  auto worker = Open(client, Completing());
  ASSERT_TRUE(gateway_.WaitUntil([&] { return !gateway_.Activations().empty(); }, kWait));
  worker->StopActivating();
  // Nothing is in hand: Drain returns once the poller has left the cancelled call.
  EXPECT_EQ(worker->Drain(std::chrono::steady_clock::now() + kWait), 0);
  // The gateway ends the call well before its 10 s long poll would have.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Activations()[0].ended; }, std::chrono::seconds(5)));
  // The call ended by the cancel, without handing out a job that no handler would have taken.
  EXPECT_EQ(gateway_.Activations()[0].jobs_returned, 0);
  gateway_.AddJob(Job());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three poll intervals
  // The job stays with the gateway, which shows that no further activation took it.
  EXPECT_EQ(gateway_.PendingJobs(), 1u);
  EXPECT_EQ(gateway_.Activations().size(), 1u);
  EXPECT_TRUE(worker->ActivationHealth());  // a cancel is no failure
}

TEST_F(WorkerTest, DrainRunsTheQueuedJobsAndReturnsZero) {
  for (int i = 0; i < 8; ++i) gateway_.AddJob(Job());
  auto m = std::make_shared<metrics::Metrics>();
  Client& client = Connect();
  auto worker = Open(client, Completing(&gate_), m);
  ASSERT_TRUE(gate_.WaitRunning(4, kWait));
  // Four held handlers do not prove that the other four jobs have arrived, so the gauge is checked
  // too before the drain starts.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return m->jobs_in_hand.Value() == 8; }, kWait));  // four queued

  auto drained =
      std::async(std::launch::async, [&] { return worker->Drain(std::chrono::steady_clock::now() + kWait); });
  gate_.Open();
  // Drain returns only after the queued jobs have run as well, so the checks below need no further
  // waiting.
  EXPECT_EQ(drained.get(), 0);
  EXPECT_EQ(gateway_.Completions().size(), 8u);
  EXPECT_EQ(m->jobs_completed.Value(), 8u);
  EXPECT_EQ(m->jobs_in_hand.Value(), 0);
  EXPECT_TRUE(worker->ActivationHealth());
}

TEST_F(WorkerTest, DrainAbandonsHandlersPastTheDeadlineAndNeverStartsTheQueuedJobs) {
  for (int i = 0; i < 6; ++i) gateway_.AddJob(Job());
  // What the handlers use is their own: they outlive the worker and the client.
  struct Shared {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
  };
  auto shared = std::make_shared<Shared>();
  auto m = std::make_shared<metrics::Metrics>();
  Client& client = Connect();
  auto worker = Open(
      client,
      [shared](JobClient& jc, const ActivatedJob& job) {
        // Counted before the gate, so a queued job that was started by mistake would show even if
        // it were then held.
        ++shared->started;
        shared->gate.Pass();
        (void)jc.CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(10)), job.Key, "{}");
        ++shared->returned;
      },
      m);
  ASSERT_TRUE(shared->gate.WaitRunning(4, kWait));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return m->jobs_in_hand.Value() == 6; }, kWait));  // two queued

  // Four handlers are stuck at the gate and two jobs are queued; all six are given up when the 200
  // ms run out.
  EXPECT_EQ(worker->Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)), 6);
  EXPECT_EQ(m->jobs_in_hand.Value(), 0);

  // Two abandoned handlers return: their threads are free, yet the queued jobs never start,
  // and their completions, sent after the grace, fail without reaching the gateway.
  shared->gate.Release(2);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return shared->returned == 2; }, kWait));
  // Gives the two freed threads time to pick up a queued job, so that the unchanged count of 4
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shared->started, 4);

  // Closing the client does not wait for the two still stuck.
  auto closing = std::async(std::launch::async, [&] { built_->release(); });
  // The wait is bounded here because the destructor of a future from std::async waits for its
  // task; a failed ASSERT would otherwise hang on a release that is stuck.
  bool closed = closing.wait_for(kWait) == std::future_status::ready;
  if (!closed) shared->gate.Open();  // let the future end
  ASSERT_TRUE(closed);
  worker.reset();
  built_.reset();  // the worker and the client are gone while two handlers still run

  shared->gate.Open();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return shared->returned == 4; }, kWait));
  // The worker's state goes with the last handler thread.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return m.use_count() == 1; }, kWait));
  EXPECT_EQ(shared->started, 4);
  EXPECT_EQ(m->jobs_completed.Value(), 0u);
  // One for each handler that ran: two released after the grace and two after the client was
  // closed. The queued jobs sent no command and are not counted.
  EXPECT_EQ(m->job_commands_lost.Value(), 4u);  // past the grace, or on the closed client
  EXPECT_EQ(m->job_duration.Read().count, 0u);
  EXPECT_EQ(m->jobs_in_hand.Value(), 0);  // abandoned jobs left the gauge once
  EXPECT_TRUE(gateway_.Completions().empty());
}

TEST_F(WorkerTest, CommandsHaveTheirOwnDeadlineNotTheJobs) {
  gateway_.AddJob(Job());
  gateway_.AddJob(Job());
  auto m = std::make_shared<metrics::Metrics>();
  Client& client = Connect();
  // A handler whose job context has already run out still completes or fails its job.
  const Context spent = Context::Background().WithDeadline(std::chrono::steady_clock::now());
  std::atomic<int> seen{0};
  auto worker = Open(
      client,
      [&](JobClient& jc, const ActivatedJob& job) {
        // The atomic post-increment gives 0 to exactly one handler, even if both run at once, so
        // one job is completed and the other failed.
        if (seen++ == 0) {
          EXPECT_TRUE(jc.CompleteJob(spent, job.Key, "{}"));
        } else {
          EXPECT_TRUE(jc.FailJob(spent, job.Key, 2, "boom"));
        }
      },
      m);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.AnsweredCount() == 2; }, kWait));
  EXPECT_EQ(gateway_.Completions().size(), 1u);
  EXPECT_EQ(gateway_.Failures().size(), 1u);
  EXPECT_EQ(m->job_commands_lost.Value(), 0u);
}

TEST(JobWorker, UnstartedWorkerIsHealthyAndDrainsAtOnce) {
  WorkerSettings settings;
  settings.job_type = "prevData";
  // A null client is enough here because the worker does no polling in this test.
  JobWorker worker(nullptr, settings, [](JobClient&, const ActivatedJob&) {});
  EXPECT_TRUE(worker.ActivationHealth());
  // The deadline has already passed, yet the result is 0: with nothing in hand there is nothing to
  // abandon.
  EXPECT_EQ(worker.Drain(std::chrono::steady_clock::now()), 0);
  worker.Start();  // no effect after a Drain
  worker.Close();
  // Closing again is allowed, also for a worker that never ran.
  worker.Close();
}

TEST(JobWorkerBuilder, NeedsTypeAndHandler) {
  // This test does not use the fixture, so it clears the environment itself.
  ZeebeEnv env;
  // Nothing has to listen on this address: creating the client does not connect, and both Open
  // calls are refused for their missing setting.
  auto built = NewZeebe({"127.0.0.1:1", true});
  ASSERT_TRUE(built);
  auto no_type = built->component->NewJobWorker().Handler([](JobClient&, const ActivatedJob&) {}).Open();
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().Text(), "job worker needs a job type");
  auto no_handler = built->component->NewJobWorker().JobType("prevData").Open();
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().Text(), "job worker needs a handler");
  built->release();
}

}  // namespace
}  // namespace morvath::zeebe
