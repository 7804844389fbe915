// Decoding of the asset record and its nested records; no server needed.
#include <gtest/gtest.h>

#include "service/init/cache/entity/node.h"

namespace morvath::cache::entity {
namespace {

TEST(NodeRecord, DecodesEveryNestedRecord) {
  const char* text = R"({
    "id": "a1", "uid": "u1", "name": "pump 1", "model": "m1", "unknownKey": {"x": 1},
    "computed": {"auto": true, "notExtend": true, "extraTags": [{"key": "k", "value": "v"}],
      "tags": [{"id": "t1", "dataType": "number", "type": "calc", "value": [1, "x"], "name": "flow",
        "policy": "p", "groupname": "g", "unit": "m3", "logic": {"a": 1}, "formulaLogic": "f",
        "statsMethod": "sum", "statsTag": "st", "statsInterval": "1h", "rules": {"hi": 2.5},
        "intervalType": "fixed", "interval": 5, "startTime": {"h": 1}, "statsVal": null,
        "endTime": {"h": 2}, "notExtend": true, "filterfl": true, "total": 1.5, "timeBase": 2,
        "filter": 3, "fixed": 4}]},
    "device": {"driver": "modbus", "tags": [{"id": "d1"}], "commands": [{"id": "c1", "name": "start"}],
      "settings": {"interval": 1.5, "network": {"timeout": 3, "interval": 0.5}}},
    "department": ["d1", "d2"], "parent": ["g1", "g2"], "child": ["c1"],
    "warning": {"restrainWarning": true, "rules": [{"id": "r1", "level": "high", "type": "t",
      "description": "too hot", "logic": {"gt": 90}, "formulaLogic": "x>90", "interval": 10,
      "disable": true, "handle": true, "alert": true, "extraTags": [{"id": "e1", "name": "n1"}],
      "delay": 1, "deadZone": 0.5, "once": true, "onceBeforeRecover": true, "listType": "black",
      "blackList": [{"id": "b1", "name": "bn"}], "whiteList": [{"id": "w1", "name": "wn"}]}]},
    "offlined": true, "timeoutTime": "t1", "connectTime": "t2", "createTime": "t3",
    "status": "online", "type": "device", "custom": {"intervalTime": 30, "YPMC": "y"}})";
  Node n;
  auto st = json::Unmarshal(text, n);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(n.ID, "a1");
  EXPECT_EQ(n.Uid, "u1");
  EXPECT_EQ(n.Model, "m1");
  EXPECT_TRUE(n.Computed.Auto);
  EXPECT_TRUE(n.Computed.NotExtend);
  ASSERT_EQ(n.Computed.ExtraTags.size(), 1u);
  EXPECT_EQ(n.Computed.ExtraTags[0].Value, "v");
  ASSERT_EQ(n.Computed.Tags.size(), 1u);
  const Tag& t = n.Computed.Tags[0];
  EXPECT_EQ(t.GroupName, "g");
  EXPECT_EQ(t.Value, Value::parse(R"([1,"x"])"));
  EXPECT_EQ(t.Logic.at("a"), 1);
  EXPECT_EQ(t.Rules.at("hi"), 2.5);
  EXPECT_EQ(t.Interval, 5);
  EXPECT_EQ(t.StartTime.at("h"), 1);
  EXPECT_TRUE(t.StatsVal.is_null());
  EXPECT_TRUE(t.NotExtend && t.Filterfl);
  EXPECT_EQ(t.Total + t.TimeBase + t.Filter + t.Fixed, 10.5);
  EXPECT_EQ(n.Device.Driver, "modbus");
  EXPECT_EQ(n.Device.Commands.at(0).Name, "start");
  EXPECT_EQ(n.Device.Settings.Interval, 1.5);
  EXPECT_EQ(n.Device.Settings.Network.Timeout, 3);
  EXPECT_EQ(n.Device.Settings.Network.Interval, 0.5);
  EXPECT_EQ(n.Parent, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(n.Department.size(), 2u);
  EXPECT_EQ(n.Child, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(n.Warning.RestrainWarning);
  ASSERT_EQ(n.Warning.Rule.size(), 1u);
  const Rule& r = n.Warning.Rule[0];
  EXPECT_EQ(r.Description, "too hot");
  EXPECT_EQ(r.Logic.at("gt"), 90);
  EXPECT_TRUE(r.Disable && r.Handle && r.Alert && r.Once && r.OnceBeforeRecover);
  EXPECT_EQ(r.Delay + r.DeadZone + r.Interval, 11.5);
  EXPECT_EQ(r.ExtraTags.at(0).Id, "e1");
  EXPECT_EQ(r.BlackList.at(0).Name, "bn");
  EXPECT_EQ(r.WhiteList.at(0).Id, "w1");
  EXPECT_EQ(r.ListType, "black");
  EXPECT_TRUE(n.Offined);
  EXPECT_EQ(n.CreateTime, "t3");
  EXPECT_EQ(n.Type, "device");
  EXPECT_EQ(n.Custom.IntervalTime, 30);
  EXPECT_EQ(n.Custom.YPMC, "y");
}

TEST(NodeRecord, EmptyObjectLeavesZeroValues) {
  Node n;
  ASSERT_TRUE(json::Unmarshal("{}", n));
  EXPECT_TRUE(n.ID.empty() && n.Model.empty() && n.Parent.empty() && !n.Offined);
  EXPECT_EQ(n.Custom.IntervalTime, 0);
}

TEST(NodeRecord, WrongKindsAreErrors) {
  for (const char* text : {
           R"({"parent": "g1"})",                                // text for a list
           R"({"model": 5})",                                    // number for a text
           R"({"offlined": "yes"})",                             // text for a boolean
           R"({"custom": {"intervalTime": 1.5}})",               // fraction for an integer
           R"({"device": {"settings": {"interval": "fast"}}})",  // text for a float
           R"({"computed": {"tags": [{"rules": {"hi": "x"}}]}})",
           R"({"warning": {"rules": [{"blackList": {"id": "b"}}]}})",
           R"({"computed": []})",
       }) {
    Node n;
    EXPECT_FALSE(json::Unmarshal(text, n)) << text;
  }
}

}  // namespace
}  // namespace morvath::cache::entity
