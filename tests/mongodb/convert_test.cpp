// The id conversions and the BSON <-> Value mapping; no server needed.
#include <gtest/gtest.h>

#include "service/init/mongodb/bson_value.h"
#include "service/init/mongodb/mongodb.h"

namespace morvath::mongodb {
namespace {

Value J(const char* text) { return Value::parse(text); }

struct ConvertCase {
  const char* name;
  const char* input;
  const char* underline;  // after ConvertKeyUnderlineID
  const char* key_id;     // after ConvertKeyID
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name << " " << c.input; }

class ConvertTest : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, RenamesAsDocumented) {
  const auto& c = GetParam();
  Value a = J(c.input);
  Value& ra = ConvertKeyUnderlineID(a);
  EXPECT_EQ(&ra, &a) << "converted in place";
  EXPECT_EQ(a, J(c.underline));
  Value b = J(c.input);
  ConvertKeyID(b);
  EXPECT_EQ(b, J(c.key_id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertTest,
    testing::Values(
        // "_id" at the top, in a list of maps under "tags" and in a map under "device".
        ConvertCase{"every_depth",
                    R"({"_id":"a1","tags":[{"_id":"t1","v":1},{"_id":"t2"}],"device":{"_id":"d1","x":[1,2]}})",
                    R"({"id":"a1","tags":[{"id":"t1","v":1},{"id":"t2"}],"device":{"id":"d1","x":[1,2]}})",
                    R"({"_id":"a1","tags":[{"id":"t1","v":1},{"id":"t2"}],"device":{"id":"d1","x":[1,2]}})"},
        // Top-level "id" goes to "_id"; a nested map with both keys keeps "id" = old "_id".
        ConvertCase{"nested_both_keys", R"({"id":"a1","tags":[{"id":"x","_id":"t1"}]})",
                    R"({"id":"a1","tags":[{"id":"t1"}]})", R"({"_id":"a1","tags":[{"id":"t1"}]})"},
        // Both keys at the top: ConvertKeyUnderlineID keeps "_id"'s value, ConvertKeyID "id"'s.
        ConvertCase{"top_both_keys", R"({"_id":"u","id":"i"})", R"({"id":"u"})", R"({"_id":"i"})"},
        // A list: every element converted with ConvertKeyUnderlineID, also by ConvertKeyID.
        ConvertCase{"list_of_maps", R"([{"id":"a"},{"_id":"b"},3,"s"])", R"([{"id":"a"},{"id":"b"},3,"s"])",
                    R"([{"id":"a"},{"id":"b"},3,"s"])"},
        // Extended JSON forms of ObjectIds and dates are left alone.
        ConvertCase{"object_id_value",
                    R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"at":{"$date":"2024-01-02T03:04:05Z"}})",
                    R"({"id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"at":{"$date":"2024-01-02T03:04:05Z"}})",
                    R"({"at":{"$date":"2024-01-02T03:04:05Z"},"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"}})"},
        ConvertCase{"scalars", R"("_id")", R"("_id")", R"("_id")"}, ConvertCase{"null", "null", "null", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BsonValue, RoundTripsEveryKindTheServiceUses) {
  Value doc = J(R"({
    "s": "text <&>", "i": 7, "big": 9007199254740993, "neg": -2147483649, "d": 2.5, "whole": 3.0,
    "b": true, "n": null, "list": [1, "x", {"k": []}], "map": {"inner": {"deep": false}},
    "oid": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "at": {"$date": "2024-01-02T03:04:05.678Z"}})");
  auto bson = ValueToBson(doc);
  ASSERT_TRUE(bson) << bson.error().Text();

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "i"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "big"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  EXPECT_EQ(bson_iter_int64(&it), 9007199254740993);
  ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "whole"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DOUBLE);
  ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "oid"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
  ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "at"));
  ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(bson_iter_date_time(&it), 1704164645678);

  auto back = BsonToValue(bson->get());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, doc);
  EXPECT_TRUE((*back)["i"].is_number_integer());
  EXPECT_TRUE((*back)["whole"].is_number_float());
}

TEST(BsonValue, OnlyMapsAreDocuments) {
  for (const char* text : {"[1,2]", "\"x\"", "3", "null"}) {
    auto r = ValueToBson(J(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Text().find("must be a map"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace morvath::mongodb
