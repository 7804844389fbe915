// The live data message as the window update reads it: its model id, its time and its tag
// values.
//
// Decode gives exactly the outcome of json::Unmarshal into entity::DataMessage, the
// reference reader: the same messages fail (with the same error text), and a message that
// decodes has the same ModelID, the same Time and the same tag values (numbers, also inside lists and
// maps, as doubles; a tag given twice keeps its last value). Only the fields the window
// update uses are kept, and the usual message (exact keys, each once, values of the right
// kind) is read straight from one parse without building a document of values; anything
// else (a key matched only without regard to case, a field given twice, a value of the
// wrong kind, a text the fast parser refuses, a root that is not a map, a payload over
// 64 KiB) is handed to the reference reader, which then decides.
//
// Not thread-safe: one decoder per thread (it keeps its parse buffers between messages).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/model/entity/data_message.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::app::bll {

// The tag values of a decoded message, taken from the decoder with their own copy of the
// tag texts: what a message handed on to another thread carries, so that it is not decoded
// again there. Movable; not thread-safe (one owner at a time).
class LiveFields {
 public:
  LiveFields() = default;
  // Tag -> value, ordered by tag, each tag once. The tag texts live in this object.
  std::span<const std::pair<std::string_view, Value>> Fields() const { return fields_; }
  // The message's "time" as sent (0: none).
  int64_t Time() const { return time_; }

 private:
  friend class LiveMessageDecoder;
  int64_t time_ = 0;
  std::unique_ptr<char[]> tags_;  // the tag texts, one after the other (its address stays on a move)
  std::vector<std::pair<std::string_view, Value>> fields_;
};

class LiveMessageDecoder {
 public:
  LiveMessageDecoder();
  ~LiveMessageDecoder();
  LiveMessageDecoder(const LiveMessageDecoder&) = delete;
  LiveMessageDecoder& operator=(const LiveMessageDecoder&) = delete;

  // Decodes `payload`; the error is the reference reader's. After a success ModelID and
  // Fields describe the message until the next call.
  Status Decode(std::string_view payload);

  const std::string& ModelID() const { return model_id_; }
  // Tag -> value, ordered by tag, each tag once. The tag texts live in this decoder.
  std::span<const std::pair<std::string_view, Value>> Fields() const { return fields_; }
  // The message's "time" as sent (0: none or null).
  int64_t Time() const { return time_; }
  // Moves the tag values of the last successful Decode out (Fields is empty afterwards).
  LiveFields TakeFields();
  // Whether the last Decode was decided by the reference reader.
  bool UsedReference() const { return used_reference_; }

 private:
  class Parser;
  // Reads the usual message; false when the reference reader must decide.
  bool DecodeFast(std::string_view payload);
  Status DecodeReference(std::string_view payload);

  std::unique_ptr<Parser> parser_;
  std::string model_id_;
  int64_t time_ = 0;
  std::vector<std::pair<std::string_view, Value>> fields_;
  entity::DataMessage reference_;  // the last message the reference reader decoded
  bool used_reference_ = false;
};

}  // namespace morvath::app::bll
