// The live data message that every asset publishes on data/<project>/<asset>.
//
// Decoded with the shared JSON helper: keys match without regard to case, unknown keys
// are ignored, numbers inside the dynamic maps become doubles, and a value of the wrong
// kind for a field (a text under "time", a list under "fields") fails the decoding. This
// decoding is the reference: the live intake reads messages with LiveMessageDecoder
// (internal/app/bll/live_message.h), which gives the same outcome.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/util/json/json.h"

namespace morvath::app::entity {

struct MappingSetting {
  std::string ModelID;
  std::string NodeID;
  std::string TagID;
};
MORVATH_JSON_RECORD(MappingSetting, MJF("modelId", ModelID), MJF("nodeId", NodeID), MJF("tagID", TagID))

struct DataMessage {
  std::string ModelID;                  // when empty, the asset is checked in the asset cache
  std::string NodeID;                   // replaced by the asset id of the topic
  std::map<std::string, Value> Fields;  // tag id -> current value
  std::string Uid;
  int64_t Time = 0;
  std::map<std::string, Value> InputMap;
  std::map<std::string, Value> Custom;
  std::map<std::string, MappingSetting> Mapping;
};
MORVATH_JSON_RECORD(DataMessage, MJF("modelId", ModelID), MJF("nodeId", NodeID), MJF("fields", Fields), MJF("uid", Uid),
                    MJF("time", Time), MJF("inputMap", InputMap), MJF("custom", Custom), MJF("mapping", Mapping))

}  // namespace morvath::app::entity
