#include "internal/app/model/entity/pre_data_handler_config.h"

namespace morvath::app::model::entity {

Result<PreDataHandlerConfig> DecodePreDataHandlerConfig(const Value& settings) {
  // Going through the text, not the value, keeps the decoder's rules (and its error
  // texts) the same as for every other JSON the service reads.
  auto text = json::Marshal(settings);
  if (!text) return Fail(text.error());
  PreDataHandlerConfig config;
  if (auto st = json::Unmarshal(*text, config); !st) return Fail(st.error());
  return config;
}

}  // namespace morvath::app::model::entity
