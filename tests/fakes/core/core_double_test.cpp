// The core double's replies chosen by the asset and field of a time-series query, and the
// sample project's seed (configs/local/core-seed.json) that scripts/run serves with them.
#include "tests/fakes/core/core_double.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "service/api/client.h"
#include "service/api/http.h"
#include "service/util/json/json.h"

namespace morvath::fakes::core {
namespace {

// Raw path shared by the registrations and the requests below. Replies are looked up by the exact
// path without its query, so both sides have to spell it the same way.
constexpr const char* kQueryPath = "/core/data/query";

// One history query as the service writes it: the field in double quotes.
Value HistoryQuery(const std::string& asset, const std::string& field) {
  // For pump1 and temp this gives one object with "id" pump1 and "fields" holding "\"temp\"",
  // wrapped in a list. Callers that need the bare object take element [0].
  return Value::array({Value{{"fields", Value::array({fmt::format("\"{}\"", field)})},
                             {"id", asset},
                             {"tablename", "model"},
                             {"order", "time desc"},
                             {"limit", 3}}});
}

// gtest builds a new fixture for each test, so replies registered in one test cannot answer
// requests of another.
class CoreDoubleQueryTest : public ::testing::Test {
 protected:
  // Takes the default port 0, a free one, so nothing depends on a fixed port being available. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // The answer's body to GET kQueryPath with `query` in the "query" parameter, encoded as the
  // service's API client encodes it; "<status>" when the status is not 200.
  std::string Get(const Value& query) {
    auto text = json::Marshal(query);
    if (!text) return fmt::format("marshal: {}", text.error().Text());
    return Answer("GET", fmt::format("{}?query={}", kQueryPath, api::EscapeQuery(*text)), std::nullopt);
  }

  // Folds the outcomes into one string so that a test needs a single EXPECT_EQ: "send: ..." for a
  // transport error, "<404>" for a status other than 200, otherwise the body. `target` goes into
  // the URL as it stands, so the caller percent-encodes it.
  std::string Answer(const std::string& method, const std::string& target, std::optional<std::string> body) {
    api::Headers headers;
    auto got = api::Send({.method = method,
                          .url = fmt::format("http://{}{}", server_.Addr(), target),
                          .headers = &headers,
                          .body = std::move(body),
                          .timeout = std::chrono::seconds(5)});
    if (!got) return fmt::format("send: {}", got.error().Text());
    if (got->status != 200) return fmt::format("<{}>", got->status);
    return got->body;
  }

  static Reply Text(std::string body) { return Reply{.status = 200, .content_type = "text/plain", .body = body}; }

  CoreDouble server_;
};

TEST_F(CoreDoubleQueryTest, PicksTheReplyByAssetAndFieldBeforeThePathReply) {
  server_.OnQuery("GET", kQueryPath, {.asset = "pump1", .field = "temp"}, Text("pump1-temp"));
  // Also matches pump1 with temp, and the first registered match wins, so this has to come after
  // the narrower reply. Registered first, it would turn the "pump1-temp" cases into "pump1-any".
  server_.OnQuery("GET", kQueryPath, {.asset = "pump1", .field = ""}, Text("pump1-any"));
  server_.OnQuery("GET", kQueryPath, {.asset = "", .field = "speed"}, Text("any-speed"));
  server_.On("GET", kQueryPath, Text("path"));

  struct Case {
    const char* name;
    Value query;
    const char* want;
  };
  // In the list case fan1/x matches nothing, so the reply must come from the second object. In the
  // case quoted twice, HistoryQuery adds a pair of quotes to a name that already has one, and a
  // match sees past one pair only. The numeric id 1 equals no registered asset.
  const Case cases[] = {
      {"asset and quoted field", HistoryQuery("pump1", "temp"), "pump1-temp"},
      {"field without quotes", Value::array({Value{{"id", "pump1"}, {"fields", {"temp"}}}}), "pump1-temp"},
      {"one object, not a list", Value{{"id", "pump1"}, {"fields", {"\"temp\""}}}, "pump1-temp"},
      {"other field of the asset", HistoryQuery("pump1", "pressure"), "pump1-any"},
      {"field of any asset", HistoryQuery("fan1", "speed"), "any-speed"},
      {"second query of a list", Value::array({HistoryQuery("fan1", "x")[0], HistoryQuery("pump1", "temp")[0]}),
       "pump1-temp"},
      {"nothing matches", HistoryQuery("fan1", "temp"), "path"},
      {"field quoted twice is another field", HistoryQuery("fan1", "\"speed\""), "path"},
      {"asset of another type", Value::array({Value{{"id", 1}, {"fields", {"temp"}}}}), "path"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.query), c.want) << c.name;

  // The parameter decodes to "{not-json", which does not parse. Such a request matches no OnQuery
  // reply and still gets the path reply, not an error.
  EXPECT_EQ(Answer("GET", std::string(kQueryPath) + "?query=%7Bnot-json", std::nullopt), "path") << "not JSON";
  // The replies above are registered for GET only and there is no responder, so POST on the same
  // path falls through to 404.
  EXPECT_EQ(Answer("POST", kQueryPath, json::Marshal(HistoryQuery("pump1", "temp")).value()), "<404>")
      << "another method";
}

TEST_F(CoreDoubleQueryTest, ReadsTheQueryFromTheBodyWithoutAQueryParameter) {
  server_.OnQuery("POST", kQueryPath, {.asset = "pump1", .field = "temp"}, Text("from body"));
  EXPECT_EQ(Answer("POST", kQueryPath, json::Marshal(HistoryQuery("pump1", "temp")).value()), "from body");
  // No path reply is registered in this test, so a field that does not match shows up as 404.
  EXPECT_EQ(Answer("POST", kQueryPath, json::Marshal(HistoryQuery("pump1", "other")).value()), "<404>");
}

TEST_F(CoreDoubleQueryTest, SeedRegistersMatchedRepliesAndALaterOneReplacesTheSameMatch) {
  auto seed = json::Parse(R"([
    {"method": "GET", "path": "/core/data/query", "asset": "pump1", "field": "temp", "body": "old"},
    {"method": "GET", "path": "/core/data/query", "asset": "pump1", "field": "temp", "body": "new"},
    {"method": "GET", "path": "/core/data/query", "asset": "pump1", "body": {"whole": "asset"}},
    {"method": "GET", "path": "/core/data/query", "status": 500, "body": "no such series"}
  ])");
  ASSERT_TRUE(seed);
  ASSERT_TRUE(server_.LoadSeed(*seed));
  // The second entry has the same method, path, asset and field as the first and replaces its
  // reply. The entry without a field also matches temp but was registered later.
  EXPECT_EQ(Get(HistoryQuery("pump1", "temp")), "new");
  EXPECT_EQ(Get(HistoryQuery("pump1", "speed")), R"({"whole":"asset"})");
  EXPECT_EQ(Get(HistoryQuery("fan1", "temp")), "<500>");

  // A seed leaves "asset" or "field" out to mean any value, so a number or an empty text is
  // refused.
  for (const char* bad :
       {R"([{"method": "GET", "path": "/q", "asset": 7}])", R"([{"method": "GET", "path": "/q", "field": ""}])"}) {
    auto parsed = json::Parse(bad);
    ASSERT_TRUE(parsed);
    auto st = server_.LoadSeed(*parsed);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Text().find("non-empty text"), std::string::npos) << st.error().Text();
  }
}

// The sample project of scripts/run: each tag it asks for has history of its own, three rows,
// newest first, so that the first answers of a run tell the tags apart.
TEST_F(CoreDoubleQueryTest, SampleSeedGivesEveryTagOfTheSampleProjectItsOwnHistory) {
  std::ifstream in("configs/local/core-seed.json");
  ASSERT_TRUE(in) << "run from the source tree";
  std::stringstream text;
  text << in.rdbuf();
  auto seed = json::Parse(text.str());
  ASSERT_TRUE(seed) << seed.error().Text();
  ASSERT_TRUE(server_.LoadSeed(*seed));

  const std::pair<const char*, const char*> tags[] = {
      {"pump1", "temperature"}, {"pump1", "pressure"}, {"fan1", "speed"}};
  // Holds the value columns seen so far; a second tag with the same three values fails the insert
  // below.
  std::set<std::vector<Value>> seen;
  for (const auto& [asset, field] : tags) {
    // An unanswered tag comes back as "<404>", which is not JSON, so the ASSERT below catches it
    // and names the tag.
    auto body = json::Parse(Get(HistoryQuery(asset, field)));
    ASSERT_TRUE(body) << asset << "/" << field;
    api::QueryData data;
    // Goes back to text because Unmarshal reads text. Filling api::QueryData checks that the seed
    // has the shape of the service's own type.
    ASSERT_TRUE(json::Unmarshal(json::Marshal(*body).value(), data)) << asset << "/" << field;
    ASSERT_EQ(data.Results.size(), 1u);
    ASSERT_EQ(data.Results[0].Series.size(), 1u);
    const auto& rows = data.Results[0].Series[0].Values;
    ASSERT_EQ(rows.size(), 3u) << asset << "/" << field;
    std::vector<Value> values;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 2u);
      ASSERT_TRUE(row[1].is_number()) << asset << "/" << field;
      values.push_back(row[1]);
    }
    // Column 0 is the time and column 1 the value. Both comparisons are strict, so two rows with
    // equal times fail as well.
    EXPECT_TRUE(rows[0][0] > rows[1][0] && rows[1][0] > rows[2][0]) << asset << "/" << field << ": newest first";
    EXPECT_TRUE(seen.insert(values).second) << asset << "/" << field << " repeats another tag's history";
  }
  EXPECT_EQ(Get(HistoryQuery("pump1", "no-such-tag")), "<404>");
}

}  // namespace
}  // namespace morvath::fakes::core
