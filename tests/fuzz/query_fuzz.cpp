// The document query language: the input is a query document's JSON text. It is
// translated both ways the facade offers (TranslateFilterOld, TranslateFilterLimitOld),
// and each resulting pipeline is turned into the BSON command the driver would send
// ({"pipeline": [...]}, as Aggregate builds it), which is read back.
//
// The text is read twice, as the callers hand queries over: with integers kept (a query
// built from a record) and with every number a double (a query taken from a JSON body).
//
// Checked: a translation is a pure function (the same query twice gives the same
// pipeline); every stage is a map; a pipeline the BSON encoder takes reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/init/mongodb/bson_value.h"
#include "service/init/mongodb/query.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {
namespace {

void Check(const Result<mongodb::Translation>& t, const Result<mongodb::Translation>& again) {
  MORVATH_FUZZ_CHECK(t.has_value() == again.has_value(), "translation is not repeatable");
  if (!t) {
    MORVATH_FUZZ_CHECK(t.error().Text() == again.error().Text(), "error differs: {} / {}", t.error().Text(),
                       again.error().Text());
    return;
  }
  MORVATH_FUZZ_CHECK(Value(t->pipeline) == Value(again->pipeline) && t->count_only == again->count_only &&
                         t->count_pipeline.has_value() == again->count_pipeline.has_value(),
                     "translation is not repeatable");
  for (const auto* pipeline : {&t->pipeline, t->count_pipeline ? &*t->count_pipeline : nullptr}) {
    if (pipeline == nullptr) continue;
    Value command = Value::object();
    command["pipeline"] = Value::array();
    for (const auto& stage : *pipeline) {
      MORVATH_FUZZ_CHECK(stage.is_object(), "a stage is not a map: {}",
                         stage.dump(-1, ' ', false, Value::error_handler_t::replace));
      command["pipeline"].push_back(stage);
    }
    auto bson = mongodb::ValueToBson(command);
    if (!bson) continue;
    auto back = mongodb::BsonToValue(bson->get());
    MORVATH_FUZZ_CHECK(back.has_value(), "BSON of a pipeline does not read back: {}", back.error().Text());
  }
}

void Translate(const Value& query) {
  Check(mongodb::TranslateFilterOld(query), mongodb::TranslateFilterOld(query));
  Check(mongodb::TranslateFilterLimitOld(query), mongodb::TranslateFilterLimitOld(query));
}

}  // namespace
}  // namespace morvath::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto exact = json::ParseExact(text);
  if (!exact) return 0;
  fuzz::Translate(*exact);
  Value doubles = *exact;
  json::NumbersToDouble(doubles);
  fuzz::Translate(doubles);
  return 0;
}
