// The gateway double's HTTP control endpoints, as the local stack and end-to-end runs use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/zeebe/client.h"
#include "service/util/json/json.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/zeebe/test_support.h"

namespace morvath::zeebe {
namespace {

using fakes::gateway::GatewayDouble;

// A job is posted to the gateway double over HTTP, a real worker takes and fails it, the client
// then completes it, and the records are read back over HTTP. The control server has its own port,
// separate from the address the client uses. This helper fetches one record list and marks the
// test as failed on a bad answer, but returns a null value so that the caller goes on.
Value Get(httplib::Client& http, const std::string& path) {
  auto res = http.Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return Value();
  EXPECT_EQ(res->status, 200) << path;
  auto v = json::ParseExact(res->body);
  EXPECT_TRUE(v) << res->body;
  return v ? *v : Value();
}

TEST(GatewayDoubleControl, JobsInRecordsOut) {
  testing::ZeebeEnv env;
  GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  auto control = gateway.StartControl();
  ASSERT_TRUE(control) << control.error().Text();
  httplib::Client http("127.0.0.1", *control);

  auto bad = http.Post("/jobs", R"({"elementId":"x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);  // a job without a type
  auto added = http.Post(
      "/jobs", R"({"type":"prevData","elementId":"t1","retries":2,"customHeaders":{"config":"{}"},"variables":"{}"})",
      "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200);
  // The double assigns the key, and the later records are matched against it.
  auto key = json::ParseExact(added->body)->at("key").get<int64_t>();
  EXPECT_EQ(Get(http, "/jobs").size(), 1u);

  auto built = NewZeebe({gateway.Address(), true});
  ASSERT_TRUE(built);
  auto worker = built->component->NewJobWorker()
                    .JobType("prevData")
                    .Handler([](JobClient& c, const ActivatedJob& job) {
                      EXPECT_EQ(job.CustomHeaders, R"({"config":"{}"})");
                      // The job was posted with two retries; failing it once must record one left,
                      // with the element id placed in the message.
                      auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
                      (void)FailJob(ctx, c, job, "no tag {}", job.ElementId);
                    })
                    .Open();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.Failures().size() == 1; }, std::chrono::seconds(20)));
  // A failed job with retries left is still open, so it is completed by its key; that is what
  // empties the job list checked at the end.
  ASSERT_TRUE(built->component->Jobs().CompleteJob(Context::Background(), key, R"({"a":1})"));
  built->release();

  Value failures = Get(http, "/failures");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["jobKey"].get<int64_t>(), key);
  EXPECT_EQ(failures[0]["retries"].get<int>(), 1);
  EXPECT_EQ(failures[0]["errorMessage"], "no tag t1");
  Value completions = Get(http, "/completions");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["variables"], R"({"a":1})");
  Value activations = Get(http, "/activations");
  // The worker may ask more than once, so only the first activation is fixed. Its name and the
  // limit of 32 are defaults, as the builder sets neither.
  ASSERT_GE(activations.size(), 1u);
  EXPECT_EQ(activations[0]["worker"], "default");
  EXPECT_EQ(activations[0]["maxJobsToActivate"].get<int>(), 32);
  EXPECT_EQ(activations[0]["jobsReturned"].get<int>(), 1);
  EXPECT_TRUE(Get(http, "/jobs").empty());
}

}  // namespace
}  // namespace morvath::zeebe
