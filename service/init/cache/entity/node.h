// The asset record ("node") shared by the platform's services, as cached in Redis and
// stored in MongoDB. Decoding: every key may be absent (the field keeps its zero value),
// unknown keys are ignored, a value of the wrong kind for a field is an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::cache::entity {

// Used for both Computed::Tags and Device::Tags, so a change to a field's type alters how both
// lists decode.
struct Tag {
  std::string ID;
  std::string DataType;
  std::string Type;
  // Keeps whatever JSON kind the record holds. The member hides the type name inside this struct,
  // so the other members here must spell out morvath::Value.
  morvath::Value Value;
  std::string Name;
  std::string Policy;
  std::string GroupName;
  std::string Unit;
  // Needs a JSON object, though its entries may be of any kind; a list here is a value of the
  // wrong kind and fails the decode.
  std::map<std::string, morvath::Value> Logic;
  std::string FormulaLogic;
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  // Stricter than Logic: each entry must be a number, so {"a": 1.5} decodes while {"a": "x"} is an
  // error for the whole record.
  std::map<std::string, double> Rules;
  std::string IntervalType;
  morvath::Value Interval;
  std::map<std::string, morvath::Value> StartTime;
  morvath::Value StatsVal;
  std::map<std::string, morvath::Value> EndTime;
  bool NotExtend = false;
  bool Filterfl = false;
  double Total = 0;
  double TimeBase = 0;
  double Filter = 0;
  double Fixed = 0;
};
// The key strings are the stored format and don't always follow the member's casing: GroupName is
// read from "groupname". Renaming a member is harmless to the data, changing its key is not.
MORVATH_JSON_RECORD(Tag, MJF("id", ID), MJF("dataType", DataType), MJF("type", Type), MJF("value", Value),
                    MJF("name", Name), MJF("policy", Policy), MJF("groupname", GroupName), MJF("unit", Unit),
                    MJF("logic", Logic), MJF("formulaLogic", FormulaLogic), MJF("statsMethod", StatsMethod),
                    MJF("statsTag", StatsTag), MJF("statsInterval", StatsInterval), MJF("rules", Rules),
                    MJF("intervalType", IntervalType), MJF("interval", Interval), MJF("startTime", StartTime),
                    MJF("statsVal", StatsVal), MJF("endTime", EndTime), MJF("notExtend", NotExtend),
                    MJF("filterfl", Filterfl), MJF("total", Total), MJF("timeBase", TimeBase), MJF("filter", Filter),
                    MJF("fixed", Fixed))

struct ExtraTag {
  std::string Key;
  // Text, unlike Tag::Value: a number under "value" here is an error.
  std::string Value;
};
MORVATH_JSON_RECORD(ExtraTag, MJF("key", Key), MJF("value", Value))

struct ExtraTagForRule {
  std::string Id;
  std::string Name;
};
MORVATH_JSON_RECORD(ExtraTagForRule, MJF("id", Id), MJF("name", Name))

struct Computed {
  bool Auto = false;
  std::vector<Tag> Tags;
  std::vector<ExtraTag> ExtraTags;
  bool NotExtend = false;
};
MORVATH_JSON_RECORD(Computed, MJF("auto", Auto), MJF("tags", Tags), MJF("extraTags", ExtraTags),
                    MJF("notExtend", NotExtend))

struct Command {
  std::string ID;
  std::string Name;
};
MORVATH_JSON_RECORD(Command, MJF("id", ID), MJF("name", Name))

struct Network {
  double Timeout = 0;
  double Interval = 0;
};
MORVATH_JSON_RECORD(Network, MJF("timeout", Timeout), MJF("interval", Interval))

struct Settings {
  double Interval = 0;
  // The qualified type is needed because the member has the same name as its type; Settings,
  // Computed, Device, Warning, Rule and Custom are spelled this way for the same reason.
  entity::Network Network;
};
MORVATH_JSON_RECORD(Settings, MJF("interval", Interval), MJF("network", Network))

struct Device {
  std::string Driver;
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  entity::Settings Settings;
};
MORVATH_JSON_RECORD(Device, MJF("driver", Driver), MJF("tags", Tags), MJF("commands", Commands),
                    MJF("settings", Settings))

struct Rule {
  std::string ID;
  std::string Level;
  std::string Type;
  std::string Description;
  // Plain Value works here because no member of Rule is called Value, so the name still reaches
  // morvath::Value.
  std::map<std::string, Value> Logic;
  std::string FormulaLogic;
  double Interval = 0;
  bool Disable = false;
  bool Handle = false;
  bool Alert = false;
  std::vector<ExtraTagForRule> ExtraTags;
  double Delay = 0;
  double DeadZone = 0;
  bool Once = false;
  bool OnceBeforeRecover = false;
  std::string ListType;
  std::vector<ExtraTagForRule> BlackList;
  std::vector<ExtraTagForRule> WhiteList;
};
MORVATH_JSON_RECORD(Rule, MJF("id", ID), MJF("level", Level), MJF("type", Type), MJF("description", Description),
                    MJF("logic", Logic), MJF("formulaLogic", FormulaLogic), MJF("interval", Interval),
                    MJF("disable", Disable), MJF("handle", Handle), MJF("alert", Alert), MJF("extraTags", ExtraTags),
                    MJF("delay", Delay), MJF("deadZone", DeadZone), MJF("once", Once),
                    MJF("onceBeforeRecover", OnceBeforeRecover), MJF("listType", ListType), MJF("blackList", BlackList),
                    MJF("whiteList", WhiteList))

struct Warning {
  bool RestrainWarning = false;
  std::vector<entity::Rule> Rule;
};
// The list's key is the plural "rules" although the member is Rule.
MORVATH_JSON_RECORD(Warning, MJF("restrainWarning", RestrainWarning), MJF("rules", Rule))

struct Custom {
  int64_t IntervalTime = 0;
  std::string YPMC;
};
MORVATH_JSON_RECORD(Custom, MJF("intervalTime", IntervalTime), MJF("YPMC", YPMC))

// An asset: its model, tags, parents and children, warning rules.
struct Node {
  std::string ID;
  std::string Uid;
  std::string Name;
  // The cache's SetText files the record's text under this id too: project "p1" and model "m1"
  // give the hash "p1/m1/model".
  std::string Model;  // id of the asset's model
  entity::Computed Computed;
  entity::Device Device;
  std::vector<std::string> Department;
  // SetText makes one index write per entry, so "a" in project "p1" goes to "p1/a/parent". An id
  // listed twice is harmless: the second write finds the marker already set and returns without
  // writing.
  std::vector<std::string> Parent;  // ids of the parent assets
  std::vector<std::string> Child;
  entity::Warning Warning;
  bool Offined = false;
  std::string TimeoutTime;
  std::string ConnectTime;
  std::string CreateTime;
  std::string Status;
  std::string Type;
  entity::Custom Custom;
};
// SetText decodes a Node just to learn Model and Parent and stores the original text, so keys not
// listed here survive in the cache. The decode comes before the first write, so one wrong-kind
// value anywhere in the record, even in a nested tag, keeps it out of the cache entirely. Offined
// is read from "offlined".
MORVATH_JSON_RECORD(Node, MJF("id", ID), MJF("uid", Uid), MJF("name", Name), MJF("model", Model),
                    MJF("computed", Computed), MJF("device", Device), MJF("department", Department),
                    MJF("parent", Parent), MJF("child", Child), MJF("warning", Warning), MJF("offlined", Offined),
                    MJF("timeoutTime", TimeoutTime), MJF("connectTime", ConnectTime), MJF("createTime", CreateTime),
                    MJF("status", Status), MJF("type", Type), MJF("custom", Custom))

}  // namespace morvath::cache::entity
