// LiveMessageDecoder against the reference reader (json::Unmarshal into DataMessage): for
// every seed of the live message fuzzer and a table of hand-written messages, both give the
// same outcome: the same failure text, or the same ModelID, the same time and the same tag values (the
// same Value of the same type; compared as values and as written text, so 1 and 1.0 or 0
// and -0.0 differ).
#include "internal/app/bll/live_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/model/entity/data_message.h"
#include "service/util/json/json.h"

namespace morvath::app::bll {
namespace {

// What one reader made of one payload. After a failure only `ok` and `error` are set and the rest
// keep their defaults, so two failed outcomes can differ in nothing but the error text. The map
// owns its tag strings, so an outcome stays usable while the decoder goes on to the next message.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string model;
  int64_t time = 0;
  std::map<std::string, Value> fields;
};

// Reads into a new DataMessage on each call, so nothing carries over between payloads and a key
// the payload lacks keeps the record's default. After a failure the half-filled record is not
// copied out.
Outcome Reference(std::string_view payload) {
  entity::DataMessage msg;
  Outcome out;
  if (auto st = json::Unmarshal(payload, msg); !st) {
    out.error = st.error().Text();
    return out;
  }
  out.ok = true;
  out.model = msg.ModelID;
  out.time = msg.Time;
  out.fields = msg.Fields;
  return out;
}

// Takes the decoder by reference because the tests reuse one decoder for many payloads, which is
// how leftover state would show. Its accessors are read only after a successful Decode.
Outcome Decoded(LiveMessageDecoder& decoder, std::string_view payload) {
  Outcome out;
  if (auto st = decoder.Decode(payload); !st) {
    out.error = st.error().Text();
    return out;
  }
  out.ok = true;
  out.model = decoder.ModelID();
  out.time = decoder.Time();
  std::string last;
  for (const auto& [tag, value] : decoder.Fields()) {
    // Tags must come in strictly ascending byte order. This has to be checked here, because the
    // map below would sort them, and emplace would silently keep the first of two equal tags,
    // hiding both faults from the later comparison. The empty() test lets the first tag through
    // even when it is the empty string, which is not greater than the initial `last`.
    EXPECT_TRUE(out.fields.empty() || std::string(tag) > last) << "tags out of order or repeated at " << tag;
    last = std::string(tag);
    out.fields.emplace(tag, value);
  }
  return out;
}

// The map iterates in sorted key order, so equal contents give equal text whatever order the tags
// had in the message.
std::string Written(const std::map<std::string, Value>& fields) { return Value(fields).dump(); }

// Decodes `payload` with both; returns the decoder's outcome after checking agreement.
Outcome ExpectAgreement(LiveMessageDecoder& decoder, std::string_view payload) {
  const Outcome want = Reference(payload);
  const Outcome got = Decoded(decoder, payload);
  // These are EXPECT checks, so one run reports each difference, and because an ASSERT cannot be
  // used in a function that returns a value. Both error texts are printed since, when `ok`
  // differs, one of them is empty.
  EXPECT_EQ(got.ok, want.ok) << "reference error: " << want.error << "; decoder error: " << got.error;
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.model, want.model);
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.fields, want.fields);
  EXPECT_EQ(Written(got.fields), Written(want.fields));
  return got;
}

TEST(LiveMessageDecoder, AgreesWithTheReferenceOnEveryFuzzSeed) {
  // The path is relative to the working directory. The assertion below ends the test with a hint
  // when it is missing, before directory_iterator would throw.
  const std::filesystem::path dir = "tests/fuzz/corpus/live_message";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "run from the source tree";
  // Shared by all seeds. The order in which directory_iterator yields files is unspecified, so the
  // message decoded before a given seed can differ between machines.
  LiveMessageDecoder decoder;
  int seeds = 0, decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes as stored, without newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string input = text.str();
    // The seed's first line is the topic, the rest the payload.
    const auto newline = input.find('\n');
    // Only the first newline splits the seed, so a payload may itself contain newlines. A seed
    // without one stands for an empty payload.
    const std::string payload = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    SCOPED_TRACE(entry.path().filename().string());
    // The bool adds 0 or 1.
    decoded += ExpectAgreement(decoder, payload).ok;
    ++seeds;
  }
  // These bounds keep the test from passing on an empty or one-sided corpus: there must be at
  // least 20 seeds, with at least one decoded and at least one failing. With 20 seeds, between 1
  // and 19 may decode.
  EXPECT_GE(seeds, 20);
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, seeds);
}

// How the case must come out besides agreeing: decoded or dropped, and whether the fast
// reading decides it (the usual message must not need the reference reader).
enum class Want { kDecodedFast, kDecoded, kDropped };

// The payload is a std::string rather than a C string because it may hold a NUL byte:
// `trailing_nul` is three bytes long, and the last one would otherwise be lost.
struct Case {
  const char* name;
  std::string payload;
  Want want;
};

// Nested(2, "1") gives [[1]]. The depth counts only these lists, and the maps around them add
// their own levels: 998 lists inside the root map and one inner map reach depth 1000, which still
// decodes, while 999 reach 1001 and are dropped.
std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `count` tags in descending order, every third one given twice (the second time with its
// value negated), between `open` and `close`.
std::string Many(int count, std::string_view open, std::string_view close) {
  std::string s(open);
  // Many(3, ...) writes "k3":3,"k3":-3,"k2":2,"k1":1. The loop counts down, so the first tag is
  // the one where i equals count, and it alone gets no comma before it. With 60 tags, 20 are
  // repeated, which makes 80 entries.
  for (int i = count; i > 0; --i) {
    if (i != count) s += ',';
    s.append("\"k").append(std::to_string(i)).append("\":").append(std::to_string(i));
    if (i % 3 == 0) s.append(",\"k").append(std::to_string(i)).append("\":-").append(std::to_string(i));
  }
  return s.append(close);
}

// Builds the table afresh on each call, always in the same order. kDecoded only says that the
// message must decode, not which reader decides it; only kDecodedFast is checked for that.
std::vector<Case> Cases() {
  // The text comes to 68,916 bytes, a little over 65,536. Shorter tag names or fewer tags could
  // take it below the size the case is named for.
  const std::string big_fields = [] {
    std::string s = R"({"modelId":"m","fields":{)";
    for (int i = 0; i < 5000; ++i) {
      if (i > 0) s += ',';
      s.append("\"tag").append(std::to_string(i)).append("\":1.5");
    }
    return s + "}}";
  }();
  return {
      {"usual", R"({"modelId":"m1","nodeId":"n","uid":"u","time":1700000000000,"fields":{"t0":1.5,"t1":2}})",
       Want::kDecodedFast},
      {"usual_without_model", R"({"fields":{"t0":1}})", Want::kDecodedFast},
      {"every_field", R"({"modelId":"m","nodeId":"n","uid":"u","time":-5,"inputMap":{"a":1},"custom":{"b":[1]},
         "mapping":{"x":{"modelId":"m","nodeId":"n","tagID":"t","other":5},"y":null},"fields":{"t":"on"}})",
       Want::kDecodedFast},
      {"unknown_keys_of_any_kind", R"({"extra":[1,{"a":"b"}],"x":null,"fields":{"t":true}})", Want::kDecodedFast},
      {"value_kinds", R"({"fields":{"n":null,"b":false,"s":"text","l":[1,2.5,"x",[3]],"m":{"k":1,"k":2,"j":{}}}})",
       Want::kDecodedFast},
      {"numbers",
       R"({"fields":{"i":7,"neg":-7,"f":0.1,"e":1e3,"E":2E-3,"z":0,"mz":-0,"fz":-0.0,"u":18446744073709551615,
         "i63":9223372036854775807,"u63":9223372036854775808,"min":-9223372036854775808,
         "below":-9223372036854775809,"big":123456789012345678901234567890,"tiny":1e-400,"d":1.7976931348623157e308}})",
       Want::kDecoded},
      {"number_overflow", R"({"fields":{"a":1e400}})", Want::kDropped},
      {"number_overflow_unused", R"({"custom":{"a":-1e400},"fields":{}})", Want::kDropped},
      {"tag_twice", R"({"fields":{"a":1,"b":2,"a":3}})", Want::kDecoded},
      {"tags_unordered_with_repeats", R"({"fields":{"z":1,"b":2,"y":3,"b":4,"a":5,"z":6,"c":7,"a":8,"b":9}})",
       Want::kDecoded},
      {"tags_past_insertion_order", Many(60, R"({"fields":{)", "}}"), Want::kDecoded},
      {"model_twice", R"({"modelId":"a","fields":{"t":1},"modelId":"b"})", Want::kDecoded},
      {"fields_twice", R"({"fields":{"a":1},"fields":{"b":2}})", Want::kDecoded},
      {"keys_any_case", R"({"MODELID":"m","Fields":{"a":1},"TIME":3})", Want::kDecoded},
      {"exact_and_folded_keys", R"({"fields":{"a":1,"c":1},"Fields":{"b":2,"c":3}})", Want::kDecoded},
      {"folded_key_wrong_kind", R"({"NodeId":5,"fields":{"a":1}})", Want::kDropped},
      {"non_ascii_key_not_folded", "{\"FİELDS\":5,\"fields\":{\"a\":1}}", Want::kDecodedFast},
      {"time_as_text", R"({"time":"1700000000000","fields":{"a":1}})", Want::kDropped},
      {"time_fraction", R"({"time":1.5,"fields":{"a":1}})", Want::kDropped},
      {"time_whole_float", R"({"time":1e3,"fields":{"a":1}})", Want::kDecoded},
      {"time_int64_max", R"({"time":9223372036854775807})", Want::kDecoded},
      {"time_past_int64", R"({"time":9223372036854775808})", Want::kDropped},
      {"time_2p63_float", R"({"time":9.2233720368547758e18})", Want::kDropped},
      {"time_int64_min", R"({"time":-9223372036854775808})", Want::kDecoded},
      {"time_below_int64_rounds_to_min", R"({"time":-9223372036854775809})", Want::kDecoded},
      {"time_bool", R"({"time":true})", Want::kDropped},
      {"time_null", R"({"time":null,"fields":{"a":1}})", Want::kDecodedFast},
      {"uid_number", R"({"uid":5,"fields":{"a":1}})", Want::kDropped},
      {"node_list", R"({"nodeId":[],"fields":{"a":1}})", Want::kDropped},
      {"model_number", R"({"modelId":1,"fields":{"a":1}})", Want::kDropped},
      {"model_null", R"({"modelId":null,"fields":{"a":1}})", Want::kDecodedFast},
      {"mapping_text", R"({"mapping":"x","fields":{"a":1}})", Want::kDropped},
      {"mapping_entry_text", R"({"mapping":{"x":"y"},"fields":{"a":1}})", Want::kDropped},
      {"mapping_field_number", R"({"mapping":{"x":{"tagID":1}},"fields":{"a":1}})", Want::kDropped},
      {"mapping_field_folded_number", R"({"mapping":{"x":{"TAGID":1}},"fields":{"a":1}})", Want::kDropped},
      {"mapping_field_repeated_last_text", R"({"mapping":{"x":{"tagID":1,"tagID":"t"}},"fields":{"a":1}})",
       Want::kDecoded},
      {"mapping_field_repeated_last_number", R"({"mapping":{"x":{"tagID":"t","tagID":1}},"fields":{"a":1}})",
       Want::kDropped},
      {"mapping_null", R"({"mapping":null,"fields":{"a":1}})", Want::kDecodedFast},
      {"input_map_list", R"({"inputMap":[],"fields":{"a":1}})", Want::kDropped},
      {"custom_number", R"({"custom":1,"fields":{"a":1}})", Want::kDropped},
      {"fields_list", R"({"fields":[1]})", Want::kDropped},
      {"fields_text", R"({"fields":"a"})", Want::kDropped},
      {"fields_null", R"({"modelId":"m","fields":null})", Want::kDecodedFast},
      {"fields_empty", R"({"fields":{}})", Want::kDecodedFast},
      {"root_null", "null", Want::kDecoded},
      {"root_list", "[]", Want::kDropped},
      {"root_text", R"("x")", Want::kDropped},
      {"root_number", "1", Want::kDropped},
      {"empty", "", Want::kDropped},
      {"white_space_only", " \n", Want::kDropped},
      {"not_json", "hello", Want::kDropped},
      {"truncated", R"({"fields":{"a":1)", Want::kDropped},
      {"trailing_text", R"({"fields":{"a":1}} x)", Want::kDropped},
      {"two_maps", R"({}{})", Want::kDropped},
      {"trailing_nul", std::string("{}\0", 3), Want::kDecoded},
      {"white_space_around", " \t\r\n{ \"fields\" : { \"a\" : 1 } }\n ", Want::kDecodedFast},
      {"comment", R"({"fields":{"a":1}/* c */})", Want::kDropped},
      {"single_quotes", R"({'fields':{}})", Want::kDropped},
      {"leading_zero", R"({"fields":{"a":01}})", Want::kDropped},
      {"bare_minus", R"({"fields":{"a":-}})", Want::kDropped},
      {"dot_number", R"({"fields":{"a":.5}})", Want::kDropped},
      {"trailing_dot", R"({"fields":{"a":1.}})", Want::kDropped},
      {"plus_sign", R"({"fields":{"a":+1}})", Want::kDropped},
      {"nan", R"({"fields":{"a":NaN}})", Want::kDropped},
      {"trailing_comma", R"({"fields":{"a":1,}})", Want::kDropped},
      {"escapes", R"({"modelId":"m\u00e9\n","fields":{"t\"q":"\ud83d\ude00\/\\","\u0000":1}})", Want::kDecoded},
      {"lone_high_surrogate", R"({"fields":{"a":"\ud800"}})", Want::kDropped},
      {"lone_low_surrogate", R"({"fields":{"a":"\udc00"}})", Want::kDropped},
      {"lone_surrogate_unused", R"({"uid":"\udfff","fields":{"a":1}})", Want::kDropped},
      {"bad_escape", R"({"fields":{"a":"\x"}})", Want::kDropped},
      {"raw_control_character", "{\"fields\":{\"a\":\"x\x01y\"}}", Want::kDropped},
      {"raw_tab_in_text", "{\"fields\":{\"a\":\"x\ty\"}}", Want::kDropped},
      {"utf8_text", "{\"modelId\":\"型号\",\"fields\":{\"温度\":\"高\"}}", Want::kDecodedFast},
      {"invalid_utf8", "{\"fields\":{\"a\":\"\xff\"}}", Want::kDropped},
      {"overlong_utf8", "{\"fields\":{\"a\":\"\xc0\xaf\"}}", Want::kDropped},
      {"utf8_surrogate", "{\"fields\":{\"a\":\"\xed\xa0\x80\"}}", Want::kDropped},
      {"byte_order_mark", "\xef\xbb\xbf{\"fields\":{\"a\":1}}", Want::kDecoded},
      {"depth_1000_unused", R"({"custom":{"a":)" + Nested(998, "1") + R"(},"fields":{"a":1}})", Want::kDecoded},
      {"depth_1001_unused", R"({"custom":{"a":)" + Nested(999, "1") + R"(},"fields":{"a":1}})", Want::kDropped},
      {"depth_1000_in_fields", R"({"fields":{"a":)" + Nested(998, "1") + "}}", Want::kDecoded},
      {"depth_1001_in_fields", R"({"fields":{"a":)" + Nested(999, "1") + "}}", Want::kDropped},
      {"depth_past_bound_unclosed", std::string(5000, '['), Want::kDropped},
      {"many_tags_over_64k", big_fields, Want::kDecoded},
  };
}

TEST(LiveMessageDecoder, AgreesWithTheReferenceOnHandWrittenMessages) {
  LiveMessageDecoder decoder;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome got = ExpectAgreement(decoder, c.payload);
    EXPECT_EQ(got.ok, c.want != Want::kDropped) << got.error;
    // UsedReference is asked before the next Decode, while it still speaks of this case. The
    // separate reference run inside ExpectAgreement does not go through the decoder, so it cannot
    // affect the answer.
    if (c.want == Want::kDecodedFast) {
      EXPECT_FALSE(decoder.UsedReference());
    }
  }
}

// One decoder reads message after message: nothing of one message leaks into the next,
// whichever reader decided the one before.
TEST(LiveMessageDecoder, KeepsNothingFromThePreviousMessage) {
  LiveMessageDecoder decoder;
  const std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case is followed by itself and then by a partner: case 0 by case 3, case 1 by case 10.
    // The modulo keeps the index in range, and while the number of cases is not a multiple of 7,
    // each case is a partner exactly once. This mixes failing, fast and slow messages without
    // trying all pairs.
    for (std::size_t j : {i, (i * 7 + 3) % cases.size()}) {
      SCOPED_TRACE(std::string(cases[i].name).append(" then ").append(cases[j].name));
      ExpectAgreement(decoder, cases[i].payload);
      ExpectAgreement(decoder, cases[j].payload);
    }
  }
}

// What a message without model id carries to the asset check: the taken values are the
// reference reader's, stay whole while the decoder reads the next messages, and leave the
// decoder's own values empty.
TEST(LiveMessageDecoder, TakenFieldsAreTheMessagesAndOutliveTheDecoder) {
  const std::vector<Case> cases = Cases();
  std::vector<std::pair<std::string, LiveFields>> taken;
  {
    // The inner block destroys the decoder before any taken value is read, so values that still
    // pointed into it would not go unnoticed.
    LiveMessageDecoder decoder;
    for (const Case& c : cases) {
      // Failed messages take no entry. The second loop skips those the reference rejects, so the
      // two lists line up only if both readers accept the same cases.
      if (!decoder.Decode(c.payload)) continue;
      taken.emplace_back(c.name, decoder.TakeFields());
      EXPECT_TRUE(decoder.Fields().empty()) << c.name;
    }
  }
  // Keeps the comparison below from passing with little or nothing to compare.
  ASSERT_GT(taken.size(), 20u);
  std::vector<LiveFields> moved;  // a move keeps the tag texts in place
  // Only the fields are moved out; the names stay in `taken` and are compared further down. As
  // `moved` grows, earlier elements may be relocated again, which the tag texts must also survive.
  for (auto& [name, fields] : taken) moved.push_back(std::move(fields));
  std::size_t next = 0;
  for (const Case& c : cases) {
    const Outcome want = Reference(c.payload);
    if (!want.ok) continue;
    // Guards the indexing below in case the decoder accepted fewer messages than the reference.
    ASSERT_LT(next, moved.size());
    SCOPED_TRACE(c.name);
    // A name mismatch shows that the two lists have slipped against each other, so that a
    // difference in values is not blamed on the wrong case.
    EXPECT_EQ(taken[next].first, c.name);
    std::map<std::string, Value> got;
    for (const auto& [tag, value] : moved[next].Fields()) got.emplace(tag, value);
    ++next;
    EXPECT_EQ(got, want.fields);
    EXPECT_EQ(Written(got), Written(want.fields));
  }
  // Catches entries left over at the end, from messages the decoder accepted and the reference did
  // not.
  EXPECT_EQ(next, moved.size());
}

}  // namespace
}  // namespace morvath::app::bll
