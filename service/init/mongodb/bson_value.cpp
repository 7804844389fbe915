/*
 * Converts between BSON and Values by way of JSON text, turning failures on either side into error
 * results.
 */
#include "service/init/mongodb/bson_value.h"

#include <string>

namespace morvath::mongodb {

Result<Value> BsonToValue(const bson_t* doc) {
  size_t length = 0;
  char* text = bson_as_relaxed_extended_json(doc, &length);
  if (text == nullptr) return Fail("mongo: document is not valid BSON");
  // libbson allocated the text, so bson_free has to release it, on the error return below as well.
  std::unique_ptr<char, decltype(&bson_free)> owned(text, &bson_free);
  // With exceptions off, a parse failure comes back as a discarded value.
  Value v = Value::parse(std::string_view(text, length), nullptr, false);
  if (v.is_discarded()) return Fail("mongo: document cannot be read as extended JSON");
  return v;
}

Result<BsonPtr> ValueToBson(const Value& doc) {
  if (!doc.is_object()) return Failf("mongo: a document must be a map, not {}", doc.type_name());
  std::string text;
  try {
    // Invalid UTF-8 in a string becomes U+FFFD here instead of making dump throw.
    text = doc.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Failf("mongo: cannot encode document: {}", e.what());
  }
  bson_error_t error{};
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
  if (b == nullptr) return Failf("mongo: cannot encode document: {}", error.message);
  return BsonPtr(b);
}

}  // namespace morvath::mongodb
