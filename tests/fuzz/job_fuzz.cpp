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

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/model/pre_data.h"
#include "service/flow/flow.h"
#include "service/init/mongodb/mongodb.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {
namespace {

constexpr std::string_view kProject = "p1";
constexpr int32_t kRetries = 3;

const std::vector<std::pair<std::string, std::string>> kAssets = {
    {"a1", R"({"id":"a1","model":"m1"})"},
    {"a2", R"({"id":"a2","model":""})"},
    {"a3", R"({"id":"a3","model":7})"},
};
const std::vector<std::pair<std::string, const char*>> kWindows = {
    {"a1|t1", "[1,2,3]"}, {"a1|t2", "[5]"}, {"a1|t3", "[\"x\",{\"k\":[1]}]"}, {"a2|t1", "[null,true,3]"}};

const char* kDefaultAnswers = R"({
  "Node/d1": {"id": "d1", "name": "Pump", "rating": {"rated": 7.5}, "n": 3, "tags": [{"id": "t1"}]},
  "User/u1": {"id": "u1", "name": "Li"},
  "Model/m1": {"id": "m1", "name": "Motor"},
  "Department/dep1": {"id": "dep1", "name": "Ops"},
  "SystemVariableQuery": [{"uid": "v1", "type": "string", "value": "x"}]
})";

struct World {
  std::shared_ptr<app::config::TagValCache> windows = std::make_shared<app::config::TagValCache>();
  std::shared_ptr<MapRedis> redis = std::make_shared<MapRedis>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::unique_ptr<app::bll::PreData> pre_data;
  Value default_answers = Value::parse(kDefaultAnswers);
  std::vector<Value> seeded;  // the windows of kWindows, parsed
  std::size_t window_count = 0;

  World() {
    QuietLogger();
    for (const auto& [id, record] : kAssets) redis->Put(std::string(kProject) + "/node", id, record);
    auto model = std::make_shared<app::model::PreData>();
    model->RedisDB = redis;
    model->DB = std::make_shared<mongodb::Client>(nullptr);
    pre_data = std::make_unique<app::bll::PreData>(
        app::bll::PreDataOptions{.windows = windows, .model = model, .api_client = api});
    auto& windows = *this->windows;
    for (const auto& [key, text] : kWindows) {
      seeded.push_back(Value::parse(text));
      app::config::StoreWithProjectInterface(kProject, key, seeded.back().get<app::config::Window>(), windows);
    }
    window_count = windows.WindowCount();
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
  for (std::size_t i = 0; i < kWindows.size(); ++i) {
    auto window = app::config::LoadWithProject(kProject, kWindows[i].first, windows);
    MORVATH_FUZZ_CHECK(window && Value(*window) == world.seeded[i], "window {} changed", kWindows[i].first);
  }
  return 0;
}
