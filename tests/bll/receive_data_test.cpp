// syncPreData without servers: messages that carry a model id need no asset lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/logger/logger.h"
#include "tests/bll/log_capture.h"

namespace morvath::app::bll {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::LogCapture;
using Window = config::Window;

Value V(const char* json) { return Value::parse(json); }

class SyncPreDataTest : public ::testing::Test {
 protected:
  // The service has a window store of its own: no test sees another's windows.
  static std::string Project() { return "p1"; }
  void Store(const std::string& key, Window w) {
    config::StoreWithProjectInterface(Project(), key, std::move(w), *windows_);
  }
  std::optional<Window> Load(const std::string& key) { return config::LoadWithProject(Project(), key, *windows_); }
  void Send(const std::vector<std::string>& parts, std::string_view payload) {
    pre_.syncPreData("ignored", parts, payload);
  }
  std::vector<std::string> Topic(const std::string& asset) { return {"data", Project(), asset}; }

  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  PreData pre_{PreDataOptions{.windows = windows_}};
  LogCapture log_;
};

TEST_F(SyncPreDataTest, AppendsAndDropsTheOldestAtThree) {
  struct Case {
    const char* before;
    const char* value;
    const char* after;
  };
  // The value is appended exactly as decoded: numbers as doubles, null, texts, maps.
  const std::vector<Case> cases = {
      {"[]", "5", "[5.0]"},
      {"[1]", "5", "[1, 5.0]"},
      {"[1, 2]", "5", "[1, 2, 5.0]"},
      {"[1, 2, 3]", "5", "[2, 3, 5.0]"},
      {"[1, 2, 3, 4]", "5", "[2, 3, 4, 5.0]"},  // longer than 3: drop one, length kept
      {"[1, 2, 3]", "null", "[2, 3, null]"},
      {"[1]", "\"on\"", "[1, \"on\"]"},
      {"[]", "{\"a\": [1, true]}", "[{\"a\": [1.0, true]}]"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string tag = fmt::format("t{}", i++);
    Store("a1|" + tag, V(c.before).get<Window>());
    Send(Topic("a1"), fmt::format(R"({{"modelId":"m1","fields":{{"{}":{}}}}})", tag, c.value));
    auto got = Load("a1|" + tag);
    ASSERT_TRUE(got) << c.before;
    EXPECT_EQ(Value(*got), V(c.after)) << c.before << " + " << c.value;
    if (std::string(c.value) == "5") {
      EXPECT_TRUE(got->back().is_number_float());
    }
  }
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SyncPreDataTest, UpdatesOnlyExistingWindowsOfTheTopicAsset) {
  Store("a1|t1", {Value(1.0)});
  Store("a1|t2", {});
  Store("a1/x|t1", {Value(7.0)});
  // "nodeId" in the payload is ignored; keys match without regard to case.
  Send(Topic("a1"), R"({"MODELID":"m1","nodeId":"other","Fields":{"t1":2,"t2":"v","t3":9}})");
  EXPECT_THAT(*Load("a1|t1"), ElementsAre(Value(1.0), Value(2.0)));
  EXPECT_THAT(*Load("a1|t2"), ElementsAre(Value("v")));
  EXPECT_FALSE(Load("a1|t3"));  // live data never creates a window
  EXPECT_FALSE(Load("other|t1"));
  EXPECT_THAT(*Load("a1/x|t1"), ElementsAre(Value(7.0)));

  // With the part limit 3 the asset of data/p/a1/x is "a1/x".
  Send({"data", Project(), "a1/x"}, R"({"modelId":"m1","fields":{"t1":8}})");
  EXPECT_THAT(*Load("a1/x|t1"), ElementsAre(Value(7.0), Value(8.0)));
  EXPECT_THAT(*Load("a1|t1"), ElementsAre(Value(1.0), Value(2.0)));
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SyncPreDataTest, MessagesWithoutFieldsChangeNothingAndLogNothing) {
  Store("a1|t1", {Value(1.0)});
  for (const char* payload :
       {R"({"modelId":"m1"})", R"({"modelId":"m1","fields":{}})", R"({"modelId":"m1","fields":null})"}) {
    Send(Topic("a1"), payload);
  }
  EXPECT_THAT(*Load("a1|t1"), ElementsAre(Value(1.0)));
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SyncPreDataTest, DropsUndecodableMessagesAndShortTopics) {
  Store("a1|t1", {Value(1.0)});
  struct Case {
    std::vector<std::string> parts;
    const char* payload;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Topic("a1"), "not json", "error 接收的数据解序列化失败:"},
      {Topic("a1"), R"({"modelId":"m1","time":"now","fields":{"t1":2}})", "error 接收的数据解序列化失败:"},
      {Topic("a1"), R"({"modelId":"m1","fields":[2]})", "error 接收的数据解序列化失败:"},
      {Topic("a1"), R"({"modelId":"m1","mapping":{"k":{"tagID":3}},"fields":{"t1":2}})",
       "error 接收的数据解序列化失败:"},
      // decoding comes first: a bad payload on a short topic gives the decoding error
      {{"data", Project()}, "{", "error 接收的数据解序列化失败:"},
      {{"data", Project()}, R"({"modelId":"m1","fields":{"t1":2}})", "warning 解析topic失败，topic长度小于3\n"},
      {{"data"}, R"({"modelId":"m1","fields":{"t1":2}})", "warning 解析topic失败，topic长度小于3\n"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Send(c.parts, c.payload);
    EXPECT_THAT(log_.Text(), HasSubstr(c.want)) << c.payload;
    EXPECT_EQ(log_.Lines().size(), 1u) << c.payload;
  }
  EXPECT_THAT(*Load("a1|t1"), ElementsAre(Value(1.0)));
}

TEST_F(SyncPreDataTest, WithoutModelIdTheAssetLookupFailureDropsTheMessage) {
  // No store clients at all: the lookup fails and the message is dropped with its text.
  Store("a9|t1", {Value(1.0)});
  Send(Topic("a9"), R"({"fields":{"t1":2}})");
  EXPECT_THAT(log_.Text(), HasSubstr("error 查询资产(a9)缓存失败:"));
  EXPECT_THAT(*Load("a9|t1"), ElementsAre(Value(1.0)));
}

TEST_F(SyncPreDataTest, ConcurrentMessagesForOneWindowLoseNoValue) {
  // Rounds of three messages released at once on an empty window: whatever their order,
  // all three values must be in it afterwards.
  constexpr int kRounds = 300;
  constexpr int kSenders = 3;
  const std::string key = "a1|t1";
  std::barrier start(kSenders + 1);
  std::barrier done(kSenders + 1);
  std::atomic<int> round{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        Send(Topic("a1"), fmt::format(R"({{"modelId":"m","fields":{{"t1":{}}}}})", r * 10 + s));
        done.arrive_and_wait();
      }
    });
  }
  int lost_rounds = 0;
  for (int r = 0; r < kRounds; ++r) {
    Store(key, {});
    start.arrive_and_wait();
    done.arrive_and_wait();
    auto w = Load(key);
    std::vector<double> got;
    for (const auto& v : *w) got.push_back(v.get<double>());
    std::sort(got.begin(), got.end());
    if (got != std::vector<double>{r * 10.0, r * 10.0 + 1, r * 10.0 + 2}) ++lost_rounds;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(lost_rounds, 0);
}

}  // namespace
}  // namespace morvath::app::bll
