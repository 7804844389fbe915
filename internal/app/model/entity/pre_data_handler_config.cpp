#include "internal/app/model/entity/pre_data_handler_config.h"

namespace morvath::app::model::entity {

Result<PreDataHandlerConfig> DecodePreDataHandlerConfig(const Value& settings) {
  // The text round trip is the reference form of this decoding: the job handler decodes the
  // parsed value directly (json::FromValue), and the tests and the settings fuzz target hold
  // the two to the same results and error texts.
  auto text = json::Marshal(settings);
  if (!text) return Fail(text.error());
  PreDataHandlerConfig config;
  if (auto st = json::Unmarshal(*text, config); !st) return Fail(st.error());
  return config;
}

}  // namespace morvath::app::model::entity
