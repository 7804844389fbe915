// A "prevData" job through the job frame and the business handler, as the worker hands it
// on. The input is up to three parts separated by a line "%%":
//   1. the job's custom headers (JSON object of texts; "config" holds the settings text),
//   2. the job's variables (JSON object; "#project" names the project),
//   3. optional: the platform API's answers, a JSON object of "<Stem>/<id>" or
//      "<Stem>Query" -> answer (see FakeApi); without it a fixed set answers.
// The frame runs with the API and the asset cache answered in process (FakeApi, MapRedis;
// MongoDB has no pool, so an asset miss fails as a store outage does, and the history
// lookup finds no token in Redis and fails before any request is made).
//
// Checked after every job: the job is completed or failed exactly once, with its own key;
// a failure lowers the retries by one; the completion variables are one JSON object that
// keeps every variable of the job; no window is created or changed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/config/tag_cache.h"
#include "service/flow/flow.h"
#include "tests/fuzz/support/fakes.h"
#include "tests/fuzz/support/job_world.h"

namespace morvath::fuzz {
namespace {

constexpr std::string_view kProject = kJobProject;
constexpr int32_t kRetries = 3;

struct World : JobWorld {
  Value default_answers = Value::parse(kJobDefaultAnswers);
  std::vector<Value> seeded;  // the windows of kJobWindows, parsed
  std::size_t window_count = windows->WindowCount();

  World() {
    for (const auto& [key, text] : kJobWindows) seeded.push_back(Value::parse(text));
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace
}  // namespace morvath::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  World& world = TheWorld();

  auto parts = SplitParts(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  zeebe::ActivatedJob job;
  job.Key = 2251799813685249;
  job.Type = "prevData";
  job.BpmnProcessId = "fuzz";
  job.ElementId = "Task_1";
  job.Retries = kRetries;
  job.CustomHeaders = std::string(parts[0]);
  if (parts.size() > 1) job.Variables = std::string(parts[1]);

  world.api->Reset();
  const Value* answers = &world.default_answers;
  Value given;
  if (parts.size() > 2) {
    auto parsed = json::Parse(parts[2]);
    if (parsed && parsed->is_object()) {
      given = std::move(*parsed);
      answers = &given;
    }
  }
  for (const auto& [key, value] : answers->items()) world.api->answers[key] = value;

  // PreData::handleJob without its two trace lines on standard error: the same context
  // deadline, frame and handler.
  RecordingJobClient client;
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  app::bll::PreData& pre_data = *world.pre_data;
  flow::Flow(ctx, client, job, world.api, [&pre_data, &ctx](const std::string& project, const Value& settings) {
    return pre_data.HandlePrevData(ctx, project, settings);
  });

  MORVATH_FUZZ_CHECK(client.completed.size() + client.failed.size() == 1, "{} completions and {} failures",
                     client.completed.size(), client.failed.size());
  if (!client.failed.empty()) {
    const auto& f = client.failed.front();
    MORVATH_FUZZ_CHECK(f.key == job.Key && f.retries == kRetries - 1, "failed job {} with retries {}", f.key,
                       f.retries);
  } else {
    const auto& c = client.completed.front();
    MORVATH_FUZZ_CHECK(c.key == job.Key, "completed job {}", c.key);
    auto sent = json::Parse(c.variables);
    MORVATH_FUZZ_CHECK(sent && sent->is_object(), "completion variables are not one object: {}", c.variables);
    auto given = json::Parse(job.Variables);
    MORVATH_FUZZ_CHECK(given && given->is_object(), "a job with unreadable variables was completed");
    for (const auto& [key, value] : given->items()) {
      MORVATH_FUZZ_CHECK(sent->contains(key), "variable {} was dropped", key);
    }
  }
  auto& windows = *world.windows;
  MORVATH_FUZZ_CHECK(windows.WindowCount() == world.window_count, "a job created a window");
  for (std::size_t i = 0; i < kJobWindows.size(); ++i) {
    auto window = app::config::LoadWithProject(kProject, kJobWindows[i].first, windows);
    MORVATH_FUZZ_CHECK(window && Value(*window) == world.seeded[i], "window {} changed", kJobWindows[i].first);
  }
  return 0;
}
