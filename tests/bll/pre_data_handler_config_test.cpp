/*
 * Checks the decoding of already parsed JSON settings into the typed handler config with its tags,
 * their nodes and the position words. Absent or null settings give empty lists, while values of
 * the wrong kind or without a JSON form give an error instead of a partly filled config.
 */
#include "internal/app/model/entity/pre_data_handler_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvath::app::model::entity {
namespace {

Value Parsed(std::string_view text) { return json::Parse(text).value(); }

TEST(PreDataHandlerConfigTest, DecodesSettingsWithKeysInAnyCase) {
  // Key case varies on purpose between and within the tags; "extra" and "unknown" match no field
  // and are ignored without an error.
  auto config = DecodePreDataHandlerConfig(Parsed(R"({
      "TAGS": [{"Id": "t1", "NAME": "温度", "node": {"ID": "a1", "name": "泵"}, "extra": 1},
               {"id": "t2", "Node": {"id": "a2"}}],
      "pretype": ["first", "third"],
      "unknown": {"x": 1}})"));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ASSERT_EQ(config->Tags.size(), 2u);
  EXPECT_EQ(config->Tags[0].ID, "t1");
  EXPECT_EQ(config->Tags[0].Name, "温度");
  EXPECT_EQ(config->Tags[0].Node.ID, "a1");
  EXPECT_EQ(config->Tags[0].Node.Name, "泵");
  EXPECT_EQ(config->Tags[1].ID, "t2");
  EXPECT_EQ(config->Tags[1].Node.ID, "a2");
  // The second tag's node has no name, which decodes to an empty string.
  EXPECT_EQ(config->Tags[1].Node.Name, "");
  EXPECT_EQ(config->PreType, (std::vector<std::string>{"first", "third"}));
}

TEST(PreDataHandlerConfigTest, SettingsWithoutTagsDecodeEmpty) {
  // Null is accepted at the top level as well as for each list.
  for (const char* text : {"null", "{}", R"({"tags": null, "preType": null})"}) {
    SCOPED_TRACE(text);
    auto config = DecodePreDataHandlerConfig(Parsed(text));
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_TRUE(config->Tags.empty());
    EXPECT_TRUE(config->PreType.empty());
  }
}

TEST(PreDataHandlerConfigTest, ValuesOfTheWrongKindAreErrors) {
  struct Case {
    const char* text;
    const char* field;  // named in the decoder's error
  };
  // Each case breaks one level: a list field, a tag's id, a tag's node, then the top level itself.
  // An array at the top has no field to name, and its empty string matches any text, so only the
  // common message is checked there.
  for (const Case& c : {
           Case{R"({"tags": "t1", "preType": ["first"]})", "tags"},
           Case{R"({"tags": [], "preType": "first"})", "preType"},
           Case{R"({"tags": [{"id": 5}]})", "id"},
           Case{R"({"tags": [{"id": "t1", "node": "a1"}]})", "node"},
           Case{R"(["first"])", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto config = DecodePreDataHandlerConfig(Parsed(c.text));
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().Text(), testing::HasSubstr("json: cannot unmarshal"));
    EXPECT_THAT(config.error().Text(), testing::HasSubstr(c.field));
  }
}

TEST(PreDataHandlerConfigTest, SettingsThatCannotBeEncodedAreErrors) {
  // Built in code because JSON text has no way to write NaN, so Parsed could not produce this
  // value.
  Value settings = {{"tags", Value::array()}, {"preType", {std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_FALSE(DecodePreDataHandlerConfig(settings).has_value());
}

}  // namespace
}  // namespace morvath::app::model::entity
