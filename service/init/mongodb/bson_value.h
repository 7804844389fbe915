// Conversion between BSON documents and dynamic Values, through libbson's own relaxed
// extended JSON codec (so every BSON type has a defined form and the forms round-trip):
// numbers stay numbers (integers as integers), documents become maps, arrays lists, an
// ObjectId {"$oid": hex}, a date {"$date": ...}; other types their extended JSON maps.
#pragma once

#include <bson/bson.h>

#include <memory>

#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::mongodb {

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// An owned bson_t. (bson_t's alignment attribute does not matter to a pointer.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
#pragma GCC diagnostic pop

Result<Value> BsonToValue(const bson_t* doc);
// `doc` must be a map; its extended JSON forms ({"$oid": ...}) become their BSON types.
Result<BsonPtr> ValueToBson(const Value& doc);

}  // namespace morvath::mongodb
