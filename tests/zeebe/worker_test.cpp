// The gateway client and its job worker against the in-process gateway double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/init/zeebe/client.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/zeebe/test_support.h"

namespace morvath::zeebe {
namespace {

using fakes::gateway::Call;
using fakes::gateway::GatewayDouble;
using testing::Gate;
using ::testing::HasSubstr;
using testing::ZeebeEnv;

constexpr auto kWait = std::chrono::seconds(20);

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

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = gateway_.Start();
    ASSERT_TRUE(port) << port.error().Text();
  }
  void TearDown() override {
    gate_.Open();  // let held handlers end, also when a test stopped early
    if (built_) built_->release();
    gateway_.Stop();
  }
  Client& Connect(const std::string& address) {
    auto built = NewZeebe({address, true});
    EXPECT_TRUE(built) << built.error().Text();
    built_ = std::move(*built);
    return *built_->component;
  }
  Client& Connect() { return Connect(gateway_.Address()); }
  std::shared_ptr<JobWorker> Open(Client& client, JobHandler handler) {
    auto worker = client.NewJobWorker().JobType("prevData").Handler(std::move(handler)).Open();
    EXPECT_TRUE(worker) << worker.error().Text();
    return worker ? *worker : nullptr;
  }
  bool WaitCompletions(std::size_t n) {
    return gateway_.WaitUntil([&] { return gateway_.Completions().size() >= n; }, kWait);
  }

  ZeebeEnv env_;
  Gate gate_;
  GatewayDouble gateway_;
  std::optional<Built<std::shared_ptr<Client>>> built_;
};

// Completes each job with its element id as the only variable.
JobHandler Completing(Gate* gate = nullptr) {
  return [gate](JobClient& client, const ActivatedJob& job) {
    if (gate != nullptr) gate->Pass();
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
  EXPECT_EQ(a.timeout, 300000);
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
  EXPECT_EQ(seen[0].Worker, "default");
  EXPECT_GT(seen[0].Deadline, 0);
}

TEST_F(WorkerTest, AtMostFourHandlersRunAtOnce) {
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
  EXPECT_EQ(gate.MaxRunning(), 4);
}

TEST_F(WorkerTest, NoActivationWhileMoreThanTenJobsAreInHand) {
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
    ASSERT_TRUE(WaitCompletions(i));
  }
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
  int port = gateway_.Port();
  gateway_.Stop();  // the port is known but nothing listens yet
  ::testing::internal::CaptureStderr();
  Client& client = Connect("127.0.0.1:" + std::to_string(port));
  Open(client, Completing());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(gateway_.Start(port));
  int64_t key = gateway_.AddJob(Job());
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
  ASSERT_TRUE(WaitCompletions(2));
  EXPECT_EQ(gateway_.Completions()[1].job_key, key);
}

struct ActivationError {
  std::string name;
  int code;
  std::string message;
  bool logged;
};

class ActivationErrorTest : public WorkerTest, public ::testing::WithParamInterface<ActivationError> {};

TEST_P(ActivationErrorTest, LoggedUnlessExhaustedAndRetriedOnTheNextPoll) {
  const auto& c = GetParam();
  gateway_.FailNext(Call::kActivate, c.code, c.message, 2);
  gateway_.AddJob(Job());
  ::testing::internal::CaptureStderr();
  Client& client = Connect();
  Open(client, Completing());
  bool done = WaitCompletions(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_GE(gateway_.Activations().size(), 3u);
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
  struct Case {
    int32_t retries;
    int32_t sent;
  };
  for (Case c : {Case{3, 2}, Case{1, 0}}) {
    ActivatedJob job = Job("prevData", c.retries);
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
  gateway_.FailNext(Call::kFail, 5, "job not found");
  auto st = FailJobText(Context::Background().WithTimeout(std::chrono::seconds(10)), client.Jobs(), job, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fail job 7: rpc error: code = NotFound desc = job not found");

  // The caller's deadline applies: an expired context sends nothing.
  auto expired = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  st = FailJobText(expired, client.Jobs(), job, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fail job 7: context deadline exceeded");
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
  auto st = client.Jobs().CompleteJob(Context::Background(), 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zeebe client is closed");
  EXPECT_FALSE(client.NewJobWorker().JobType("prevData").Handler(Completing()).Open());
  EXPECT_FALSE(client.Close());
}

TEST_F(WorkerTest, UnreachableGatewayDoesNotFailNewZeebe) {
  int port = gateway_.Port();
  gateway_.Stop();
  auto built = NewZeebe({"127.0.0.1:" + std::to_string(port), true});
  ASSERT_TRUE(built) << built.error().Text();
  auto st = built->component->Jobs().CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(5)), 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("code = Unavailable"));
  built->release();
}

TEST(JobWorkerBuilder, NeedsTypeAndHandler) {
  ZeebeEnv env;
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
