// A live data message as the subscriber hands it on: the first line of the input is the
// topic (MQTT form "data/<project>/<asset>", cut at "/"; a topic without "/" is read as an
// AMQP routing key and cut at "."), the rest is the payload. Both go through
// PreData::syncPreData exactly as a delivered message does: the payload decode, the asset
// lookup (Redis answered by MapRedis; the MongoDB client has no pool, so a miss fails as
// a store outage does) and the window update.
//
// Checked after every message: a window only moves by the decoded message, ends with the
// message's value for its tag when the message was applied, and never grows past three
// values (the seeded windows hold at most three). And the service's decoder
// (LiveMessageDecoder) agrees with the reference reader (json::Unmarshal into DataMessage)
// on the payload: the same failure text, or the same model id and the same tag values of
// the same type (compared as values and as written text).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/live_message.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/data_message.h"
#include "internal/app/model/model/pre_data.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {
namespace {

constexpr std::string_view kProject = "p1";
// Assets the asset cache knows: a1 and a4 with a model, a2 with an empty model, a3 with a
// record that does not decode. Any other asset is a miss that fails at MongoDB.
const std::vector<std::pair<std::string, std::string>> kAssets = {
    {"a1", R"({"id":"a1","model":"m1","parent":["g1"]})"},
    {"a2", R"({"id":"a2","model":""})"},
    {"a3", R"({"id":"a3","model":7})"},
    {"a4", R"({"id":"a4","model":"m2","name":"pump"})"},
};
// The windows that exist before every message (keys "<asset>|<tag>").
const std::vector<std::pair<std::string, const char*>> kWindows = {
    {"a1|t1", "[1,2,3]"}, {"a1|t2", "[]"}, {"a1|t3", "[\"on\"]"}, {"a2|t1", "[1]"},   {"a4|t1", "[null,{}]"},
    {"a9|t1", "[4,5]"},   {"a1|", "[0]"},  {"a1|t1|x", "[1,2]"},  {"a1/x|t1", "[7]"},
};

// The seeded windows, parsed once.
const std::vector<app::config::Window>& SeedWindows() {
  static const auto* windows = [] {
    auto* out = new std::vector<app::config::Window>();
    for (const auto& [key, text] : kWindows) out->push_back(Value::parse(text).get<app::config::Window>());
    return out;
  }();
  return *windows;
}

// The window store of the service under test.
const std::shared_ptr<app::config::TagValCache>& Windows() {
  static const auto* windows = new std::shared_ptr<app::config::TagValCache>(new app::config::TagValCache());
  return *windows;
}

void StoreSeedWindows() {
  auto& windows = *Windows();
  for (std::size_t i = 0; i < kWindows.size(); ++i) {
    app::config::StoreWithProjectInterface(kProject, kWindows[i].first, SeedWindows()[i], windows);
  }
}

struct World {
  std::shared_ptr<MapRedis> redis = std::make_shared<MapRedis>();
  std::unique_ptr<app::bll::PreData> pre_data;

  World() {
    QuietLogger();
    for (const auto& [id, record] : kAssets) redis->Put(std::string(kProject) + "/node", id, record);
    auto model = std::make_shared<app::model::PreData>();
    model->RedisDB = redis;
    model->DB = std::make_shared<mongodb::Client>(nullptr);
    pre_data = std::make_unique<app::bll::PreData>(app::bll::PreDataOptions{.windows = Windows(), .model = model});
    StoreSeedWindows();
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// Whether the service would apply this message (decoded, topic long enough, model known).
bool Applies(const app::entity::DataMessage& msg, const std::vector<std::string>& parts) {
  if (parts.size() < 3 || parts[parts.size() - 2] != kProject) return false;
  if (!msg.ModelID.empty()) return true;
  const std::string& asset = parts.back();
  return asset == "a1" || asset == "a4";
}

}  // namespace
}  // namespace morvath::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  World& world = TheWorld();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string topic(input.substr(0, newline));
  std::string_view payload = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const bool mqtt = topic.find('/') != std::string::npos;
  std::vector<std::string> parts = mq::SplitN(topic, mqtt ? "/" : ".", 3);

  world.pre_data->syncPreData(topic, parts, payload);

  // The oracle: the decode the service uses, applied on its own.
  app::entity::DataMessage msg;
  const Status reference = json::Unmarshal(payload, msg);
  const bool decoded = reference.has_value();

  // The differential check of the service's decoder.
  static app::bll::LiveMessageDecoder* const decoder = new app::bll::LiveMessageDecoder();
  const Status fast = decoder->Decode(payload);
  MORVATH_FUZZ_CHECK(fast.has_value() == decoded, "decoders disagree: reference {}, decoder {}",
                     decoded ? "decoded" : reference.error().Text(), fast ? "decoded" : fast.error().Text());
  if (!decoded) {
    MORVATH_FUZZ_CHECK(fast.error().Text() == reference.error().Text(), "failure texts differ: {} / {}",
                       reference.error().Text(), fast.error().Text());
  } else {
    MORVATH_FUZZ_CHECK(decoder->ModelID() == msg.ModelID, "model ids differ: {} / {}", msg.ModelID, decoder->ModelID());
    MORVATH_FUZZ_CHECK(decoder->Time() == msg.Time, "times differ: {} / {}", msg.Time, decoder->Time());
    std::map<std::string, Value> fields;
    for (const auto& [tag, value] : decoder->Fields()) {
      MORVATH_FUZZ_CHECK(fields.emplace(tag, value).second, "tag {} given twice", tag);
    }
    MORVATH_FUZZ_CHECK(fields == msg.Fields && Value(fields).dump() == Value(msg.Fields).dump(),
                       "tag values differ: {} / {}", Value(msg.Fields).dump(), Value(fields).dump());
  }
  const bool applied = decoded && Applies(msg, parts);
  auto& windows = *Windows();
  const std::string asset = parts.empty() ? std::string() : parts.back();
  for (std::size_t i = 0; i < kWindows.size(); ++i) {
    const std::string& key = kWindows[i].first;
    const app::config::Window& before = SeedWindows()[i];
    auto after = app::config::LoadWithProject(kProject, key, windows);
    MORVATH_FUZZ_CHECK(after.has_value(), "window {} vanished", key);
    MORVATH_FUZZ_CHECK(after->size() <= 3, "window {} holds {} values", key, after->size());
    std::string tag;
    bool ours = applied && key.starts_with(asset + "|");
    if (ours) {
      tag = key.substr(asset.size() + 1);
      ours = msg.Fields.contains(tag);
    }
    if (!ours) {
      MORVATH_FUZZ_CHECK(*after == before, "window {} moved without a message for it", key);
      continue;
    }
    MORVATH_FUZZ_CHECK(!after->empty() && after->back() == msg.Fields.at(tag), "window {} does not end with the value",
                       key);
    MORVATH_FUZZ_CHECK(after->size() == std::min<std::size_t>(before.size() + 1, 3), "window {} has {} values", key,
                       after->size());
    // Back to the seed for the next input.
    app::config::StoreWithProjectInterface(kProject, key, before, windows);
  }
  return 0;
}
