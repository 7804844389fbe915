// The settings of a "prevData" task (PreDataHandlerConfig) as the job handler reads them:
// the input is the settings' JSON text. It is decoded three ways that the service promises
// to agree: from the parsed value (what HandlePrevData does), through the value's JSON text
// (DecodePreDataHandlerConfig) and straight from the input text. A decoded setting then
// picks positions from a window of each length and is merged into an answer, as the
// handler does for every tag.
//
// Checked: the three decodes succeed or fail together, with the same error text and the
// same record; picking gives only "first"/"second"/"third" entries; the merged answer is
// an object of asset entries that each hold "#$node" and "time".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/positions.h"
#include "internal/app/model/entity/pre_data_handler_config.h"
#include "pkg/utils/merge.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {
namespace {

using app::model::entity::PreDataHandlerConfig;

std::string Describe(const Result<PreDataHandlerConfig>& r) {
  if (!r) return "error: " + r.error().Text();
  auto text = json::Marshal(*r);
  return text ? *text : "unwritable: " + text.error().Text();
}

Result<PreDataHandlerConfig> FromValue(const Value& v) {
  PreDataHandlerConfig cfg;
  if (auto st = json::FromValue(v, cfg); !st) return Fail(st.error());
  return cfg;
}

Result<PreDataHandlerConfig> FromText(std::string_view text) {
  PreDataHandlerConfig cfg;
  if (auto st = json::Unmarshal(text, cfg); !st) return Fail(st.error());
  return cfg;
}

}  // namespace
}  // namespace morvath::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto from_text = FromText(text);
  // The frame parses the settings text into a value (numbers as doubles) first.
  auto settings = json::Parse(text);
  if (!settings) {
    MORVATH_FUZZ_CHECK(!from_text, "text decoded although it does not parse: {}", Describe(from_text));
    return 0;
  }
  auto from_value = FromValue(*settings);
  auto through_text = app::model::entity::DecodePreDataHandlerConfig(*settings);
  const std::string a = Describe(from_value), b = Describe(through_text), c = Describe(from_text);
  MORVATH_FUZZ_CHECK(a == b, "value decode and text round trip differ:\n  {}\n  {}", a, b);
  MORVATH_FUZZ_CHECK(a == c, "value decode and text decode differ:\n  {}\n  {}", a, c);
  if (!from_value) return 0;

  const std::vector<Value> windows[] = {
      {}, {Value(1.0)}, {Value(1.0), Value("b")}, {Value(1.0), Value(2.0), Value(nullptr)}};
  Value answer = Value::object();
  std::size_t i = 0;
  for (const auto& tag : from_value->Tags) {
    const auto& window = windows[i++ % std::size(windows)];
    Value picked = app::bll::PickPositions(window, from_value->PreType);
    MORVATH_FUZZ_CHECK(picked.is_object() && picked.size() <= std::min<std::size_t>(window.size(), 3),
                       "picked {} from a window of {}", picked.dump(), window.size());
    for (const auto& [name, value] : picked.items()) {
      MORVATH_FUZZ_CHECK(name == "first" || name == "second" || name == "third", "picked position {}", name);
    }
    utils::MergeDatPreDataMap(tag.Node.ID, tag.ID, std::move(picked), answer);
  }
  MORVATH_FUZZ_CHECK(answer.is_object(), "the answer is not an object");
  for (const auto& [asset, entry] : answer.items()) {
    MORVATH_FUZZ_CHECK(!asset.empty() && entry.is_object() && entry.contains("#$node") && entry.contains("time"),
                       "asset entry {} is {}", asset, entry.dump());
  }
  auto written = json::Marshal(answer);
  MORVATH_FUZZ_CHECK(written.has_value(), "the answer cannot be written: {}", written.error().Text());
  return 0;
}
