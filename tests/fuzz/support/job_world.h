// The world a "prevData" job runs in for the job fuzz program and the job golden test: one
// project with assets a1..a3 in the asset cache (a1 with a model, a2 with an empty one, a3
// with a record that does not decode), four windows kept, and a fixed set of platform API
// answers. MongoDB has no pool, so an asset miss fails as a store outage does. Both programs
// share it so that the golden recording keeps describing what the fuzz seeds exercise.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/model/pre_data.h"
#include "service/init/mongodb/mongodb.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {

inline constexpr std::string_view kJobProject = "p1";

inline const std::vector<std::pair<std::string, std::string>> kJobAssets = {
    {"a1", R"({"id":"a1","model":"m1"})"},
    {"a2", R"({"id":"a2","model":""})"},
    {"a3", R"({"id":"a3","model":7})"},
};
// Window key -> its values as JSON.
inline const std::vector<std::pair<std::string, const char*>> kJobWindows = {
    {"a1|t1", "[1,2,3]"}, {"a1|t2", "[5]"}, {"a1|t3", "[\"x\",{\"k\":[1]}]"}, {"a2|t1", "[null,true,3]"}};

inline constexpr const char* kJobDefaultAnswers = R"({
  "Node/d1": {"id": "d1", "name": "Pump", "rating": {"rated": 7.5}, "n": 3, "tags": [{"id": "t1"}]},
  "User/u1": {"id": "u1", "name": "Li"},
  "Model/m1": {"id": "m1", "name": "Motor"},
  "Department/dep1": {"id": "dep1", "name": "Ops"},
  "SystemVariableQuery": [{"uid": "v1", "type": "string", "value": "x"}]
})";

// The service built on in-process fakes, with kJobAssets cached and kJobWindows stored.
struct JobWorld {
  std::shared_ptr<app::config::TagValCache> windows = std::make_shared<app::config::TagValCache>();
  std::shared_ptr<MapRedis> redis = std::make_shared<MapRedis>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::unique_ptr<app::bll::PreData> pre_data;

  JobWorld() {
    QuietLogger();
    for (const auto& [id, record] : kJobAssets) redis->Put(std::string(kJobProject) + "/node", id, record);
    auto model = std::make_shared<app::model::PreData>();
    model->RedisDB = redis;
    model->DB = std::make_shared<mongodb::Client>(nullptr);
    pre_data = std::make_unique<app::bll::PreData>(
        app::bll::PreDataOptions{.windows = windows, .model = model, .api_client = api});
    for (const auto& [key, text] : kJobWindows) {
      app::config::StoreWithProjectInterface(kJobProject, key, Value::parse(text).get<app::config::Window>(), *windows);
    }
  }
};

}  // namespace morvath::fuzz
