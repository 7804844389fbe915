#include "internal/app/bll/live_message.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/util/textx/textx.h"

namespace morvath::app::bll {

namespace dom = simdjson::dom;

namespace {

// Larger payloads go to the reference reader, so that one odd message does not leave a
// parse buffer of its size behind in every worker.
constexpr std::size_t kFastMaxPayload = 64 * 1024;
// The fast parser refuses deeper nesting (the reference reader then decides; it refuses
// more than 1,000 levels). Value conversion below recurses once per level.
constexpr std::size_t kFastMaxDepth = 256;
constexpr std::size_t kInitialCapacity = 4096;
// Up to this many tags are put in order by insertion.
constexpr std::size_t kInsertionSortMax = 32;

// The message's fields, in the order of DataMessage's JSON record.
enum FieldIndex : int { kModelID, kNodeID, kFields, kUid, kTime, kInputMap, kCustom, kMapping, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {"modelId", "nodeId",   "fields", "uid",
                                                                  "time",    "inputMap", "custom", "mapping"};
constexpr std::array<std::string_view, 3> kMappingKeys = {"modelId", "nodeId", "tagID"};

// A key's field; -1 for a key the record ignores, -2 for one that matches only without
// regard to case (left to the reference reader).
int FieldOf(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (key == kFieldKeys[i]) return static_cast<int>(i);
  }
  for (std::string_view field : kFieldKeys) {
    if (textx::EqualFold(key, field)) return -2;
  }
  return -1;
}

bool IsTextOrNull(dom::element e) {
  const dom::element_type t = e.type();
  return t == dom::element_type::STRING || t == dom::element_type::NULL_VALUE;
}

bool IsMapOrNull(dom::element e) {
  const dom::element_type t = e.type();
  return t == dom::element_type::OBJECT || t == dom::element_type::NULL_VALUE;
}

// Whether the reference reader takes `e` as an int64 without error.
bool IsInt64OrNull(dom::element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE:
    case dom::element_type::INT64:
      return true;
    case dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      return std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63;
    }
    default:
      return false;  // a text, or an unsigned number above INT64_MAX
  }
}

// Whether every entry of "mapping" reads into a MappingSetting without error: null, or a
// map whose known keys (also without regard to case) hold texts or null. Every occurrence
// of a repeated key is checked, which can only send more messages to the reference reader.
bool MappingReads(dom::element e) {
  if (e.type() == dom::element_type::NULL_VALUE) return true;
  if (e.type() != dom::element_type::OBJECT) return false;
  const dom::object entries = e.get_object().value_unsafe();
  for (dom::key_value_pair entry : entries) {
    if (entry.value.type() == dom::element_type::NULL_VALUE) continue;
    if (entry.value.type() != dom::element_type::OBJECT) return false;
    const dom::object fields = entry.value.get_object().value_unsafe();
    for (dom::key_value_pair field : fields) {
      for (std::string_view key : kMappingKeys) {
        if (textx::EqualFold(field.key, key) && !IsTextOrNull(field.value)) return false;
      }
    }
  }
  return true;
}

// The value as the reference reader stores it in a dynamic map: numbers as doubles, a
// key given twice in a map keeps its last value.
Value ToValue(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      Value list = Value::array();
      const dom::array items = e.get_array().value_unsafe();
      for (dom::element item : items) list.push_back(ToValue(item));
      return list;
    }
    case dom::element_type::OBJECT: {
      Value map = Value::object();
      const dom::object entries = e.get_object().value_unsafe();
      for (dom::key_value_pair entry : entries) {
        map[std::string(entry.key)] = ToValue(entry.value);
      }
      return map;
    }
    case dom::element_type::INT64:
      return Value(static_cast<double>(e.get_int64().value_unsafe()));
    case dom::element_type::UINT64:
      return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
      return Value(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Value(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Value(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Value(nullptr);
  }
  return Value();
}

}  // namespace

class LiveMessageDecoder::Parser {
 public:
  Parser() { ok_ = parser_.allocate(kInitialCapacity, kFastMaxDepth) == simdjson::SUCCESS; }
  // The parsed root, or nothing when the fast parser refuses the text.
  bool Parse(std::string_view text, dom::element& root) {
    if (!ok_) return false;
    return parser_.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
  }

 private:
  dom::parser parser_;
  bool ok_ = false;
};

LiveMessageDecoder::LiveMessageDecoder() : parser_(std::make_unique<Parser>()) {}
LiveMessageDecoder::~LiveMessageDecoder() = default;

Status LiveMessageDecoder::Decode(std::string_view payload) {
  model_id_.clear();
  time_ = 0;
  fields_.clear();
  used_reference_ = false;
  if (DecodeFast(payload)) return Ok();
  model_id_.clear();
  time_ = 0;
  fields_.clear();
  used_reference_ = true;
  return DecodeReference(payload);
}

bool LiveMessageDecoder::DecodeFast(std::string_view payload) {
  // An empty payload is no JSON (and its data may be null, which the parser must not copy).
  if (payload.empty() || payload.size() > kFastMaxPayload) return false;
  dom::element root;
  if (!parser_->Parse(payload, root) || root.type() != dom::element_type::OBJECT) return false;
  unsigned seen = 0;
  const dom::object top = root.get_object().value_unsafe();
  for (dom::key_value_pair entry : top) {
    const int field = FieldOf(entry.key);
    if (field == -1) continue;
    if (field == -2 || (seen & (1u << field)) != 0) return false;
    seen |= 1u << field;
    const dom::element value = entry.value;
    switch (field) {
      case kModelID:
        if (!IsTextOrNull(value)) return false;
        if (value.type() == dom::element_type::STRING) model_id_.assign(value.get_string().value_unsafe());
        break;
      case kNodeID:
      case kUid:
        if (!IsTextOrNull(value)) return false;
        break;
      case kTime:
        if (!IsInt64OrNull(value)) return false;
        if (value.type() == dom::element_type::INT64) {
          time_ = value.get_int64().value_unsafe();
        } else if (value.type() == dom::element_type::DOUBLE) {
          time_ = static_cast<int64_t>(value.get_double().value_unsafe());  // whole and in range (checked)
        }
        break;
      case kInputMap:
      case kCustom:
        if (!IsMapOrNull(value)) return false;
        break;
      case kMapping:
        if (!MappingReads(value)) return false;
        break;
      case kFields:
        if (!IsMapOrNull(value)) return false;
        if (value.type() == dom::element_type::OBJECT) {
          const dom::object tags = value.get_object().value_unsafe();
          for (dom::key_value_pair tag : tags) {
            fields_.emplace_back(tag.key, ToValue(tag.value));
          }
        }
        break;
      default:
        break;
    }
  }
  // Tag order, and the last value of a tag given twice.
  if (fields_.size() > 1) {
    auto by_tag = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (fields_.size() <= kInsertionSortMax) {
      // Stable like std::stable_sort, without its buffer allocation for the usual few tags.
      for (std::size_t i = 1; i < fields_.size(); ++i) {
        for (std::size_t j = i; j > 0 && by_tag(fields_[j], fields_[j - 1]); --j) std::swap(fields_[j], fields_[j - 1]);
      }
    } else {
      std::stable_sort(fields_.begin(), fields_.end(), by_tag);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i + 1 < fields_.size() && fields_[i + 1].first == fields_[i].first) continue;
      if (kept != i) fields_[kept] = std::move(fields_[i]);
      ++kept;
    }
    fields_.resize(kept);
  }
  return true;
}

LiveFields LiveMessageDecoder::TakeFields() {
  LiveFields taken;
  taken.time_ = time_;
  std::size_t size = 0;
  for (const auto& field : fields_) size += field.first.size();
  taken.tags_ = std::make_unique_for_overwrite<char[]>(size);
  taken.fields_.reserve(fields_.size());
  char* at = taken.tags_.get();
  for (auto& [tag, value] : fields_) {
    if (!tag.empty()) std::memcpy(at, tag.data(), tag.size());
    taken.fields_.emplace_back(std::string_view(at, tag.size()), std::move(value));
    at += tag.size();
  }
  fields_.clear();
  return taken;
}

Status LiveMessageDecoder::DecodeReference(std::string_view payload) {
  reference_ = entity::DataMessage{};
  if (auto st = json::Unmarshal(payload, reference_); !st) return st;
  model_id_ = reference_.ModelID;
  time_ = reference_.Time;
  fields_.reserve(reference_.Fields.size());
  for (const auto& [tag, value] : reference_.Fields) fields_.emplace_back(tag, value);
  return Ok();
}

}  // namespace morvath::app::bll
