// Settings of a "prevData" task: the tags to answer and the wanted positions.
//
// Plain records, decoded with the shared JSON helper: keys match without regard to
// case, unknown keys are ignored, a value of the wrong kind is an error.
#pragma once

#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::app::model::entity {

// An id with a display name; `Name` is carried but not used.
struct GenrealIDName {
  std::string ID;
  std::string Name;
};
MORVATH_JSON_RECORD(GenrealIDName, MJF("id", ID), MJF("name", Name))

// One tag to answer: the tag id and the asset (`Node.ID`) it belongs to.
struct PreTagsSetting {
  std::string ID;
  std::string Name;
  GenrealIDName Node;
};
MORVATH_JSON_RECORD(PreTagsSetting, MJF("id", ID), MJF("name", Name), MJF("node", Node))

struct PreDataHandlerConfig {
  std::vector<PreTagsSetting> Tags;
  // "first", "second" and/or "third"; other words are ignored by the handler.
  std::vector<std::string> PreType;
};
MORVATH_JSON_RECORD(PreDataHandlerConfig, MJF("tags", Tags), MJF("preType", PreType))

// Encodes `settings` (the task's settings after substitution) as JSON and decodes that
// text into a PreDataHandlerConfig. Either step's error is returned unchanged.
Result<PreDataHandlerConfig> DecodePreDataHandlerConfig(const Value& settings);

}  // namespace morvath::app::model::entity
