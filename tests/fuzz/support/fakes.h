// In-process stand-ins for the servers a fuzz target would otherwise reach: a Redis that
// answers from maps, a platform API that answers from a table, a job client that records
// what the frame sent, and a log sink that drops every entry. None of them touches the
// network, so each input runs in microseconds and nothing outside the process changes.
//
// Thread-safety: MapRedis and RecordingJobClient lock around their maps (the service may
// call them from any task); FakeApi's table is written only between inputs.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/job.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::fuzz {

// A Redis of strings and hashes kept in maps. Misses answer the nil error, as the real
// client does; every other command succeeds. Values are stored as the real client sends
// them: texts unchanged, numbers as decimal text, booleans as "1"/"0", others as JSON.
class MapRedis final : public redisdb::Client {
 public:
  // Puts `value` into field `field` of hash `key` (set-up between inputs).
  void Put(const std::string& key, const std::string& field, std::string value) {
    std::lock_guard lock(mu_);
    hashes_[key][field] = std::move(value);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    hashes_.clear();
    strings_.clear();
  }
  // Number of commands answered since construction.
  int Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

  Result<int64_t> Del(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    ++commands_;
    int64_t n = 0;
    for (const auto& k : keys) n += static_cast<int64_t>(hashes_.erase(k) + strings_.erase(k));
    return n;
  }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    ++commands_;
    int64_t n = 0;
    for (const auto& k : keys) n += static_cast<int64_t>(hashes_.count(k) + strings_.count(k));
    return n;
  }
  Result<std::string> Get(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++commands_;
    auto it = strings_.find(key);
    if (it == strings_.end()) return Fail(redisdb::NilError());
    return it->second;
  }
  Result<int64_t> HDel(const Context&, const std::string& key, const std::vector<std::string>& fields) override {
    std::lock_guard lock(mu_);
    ++commands_;
    int64_t n = 0;
    if (auto it = hashes_.find(key); it != hashes_.end()) {
      for (const auto& f : fields) n += static_cast<int64_t>(it->second.erase(f));
    }
    return n;
  }
  Result<std::string> HGet(const Context&, const std::string& key, const std::string& field) override {
    std::lock_guard lock(mu_);
    ++commands_;
    auto it = hashes_.find(key);
    if (it == hashes_.end()) return Fail(redisdb::NilError());
    auto f = it->second.find(field);
    if (f == it->second.end()) return Fail(redisdb::NilError());
    return f->second;
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++commands_;
    auto it = hashes_.find(key);
    if (it == hashes_.end()) return std::map<std::string, std::string>{};
    return it->second;
  }
  Result<std::vector<Value>> HMGet(const Context&, const std::string& key,
                                   const std::vector<std::string>& fields) override {
    std::lock_guard lock(mu_);
    ++commands_;
    std::vector<Value> out;
    auto it = hashes_.find(key);
    for (const auto& f : fields) {
      if (it == hashes_.end()) {
        out.emplace_back(nullptr);
        continue;
      }
      auto v = it->second.find(f);
      out.push_back(v == it->second.end() ? Value(nullptr) : Value(v->second));
    }
    return out;
  }
  Result<bool> HMSet(const Context&, const std::string& key, const std::vector<Value>& values) override {
    std::lock_guard lock(mu_);
    ++commands_;
    Write(key, values);
    return true;
  }
  Result<int64_t> HSet(const Context&, const std::string& key, const std::vector<Value>& values) override {
    std::lock_guard lock(mu_);
    ++commands_;
    return Write(key, values);
  }
  Result<bool> HSetNX(const Context&, const std::string& key, const std::string& field, const Value& value) override {
    std::lock_guard lock(mu_);
    ++commands_;
    return hashes_[key].emplace(field, Arg(value)).second;
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return nullptr; }
  Result<std::string> Set(const Context&, const std::string& key, const Value& value,
                          std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    ++commands_;
    strings_[key] = Arg(value);
    return std::string("OK");
  }
  Result<bool> SetNX(const Context&, const std::string& key, const Value& value, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    ++commands_;
    return strings_.emplace(key, Arg(value)).second;
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return nullptr; }
  Result<std::string> Ping(const Context&) override { return std::string("PONG"); }

 private:
  static std::string Arg(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_float()) return json::FormatNumber(v.get<double>());
    return v.dump();
  }
  // Requires mu_. Returns the number of fields that were new.
  int64_t Write(const std::string& key, const std::vector<Value>& values) {
    auto& hash = hashes_[key];
    int64_t added = 0;
    auto put = [&](const std::string& field, const Value& v) { added += hash.insert_or_assign(field, Arg(v)).second; };
    if (values.size() == 1 && values[0].is_object()) {
      for (const auto& [f, v] : values[0].items()) put(f, v);
      return added;
    }
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) put(Arg(values[i]), values[i + 1]);
    return added;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> hashes_;
  std::map<std::string, std::string> strings_;
  int commands_ = 0;
};

// The platform API answering from a table. Reads by id look up "<Stem>/<id>" (for example
// "Node/d1", "Department/dep1"), queries "<Stem>Query" and the time-series reads
// "GetQuery"/"PostQuery"/"GetLatest"/"PostLatest"; a missing entry fails as the core
// service's 404 does. Writes are refused: no fuzzed input may change platform data.
class FakeApi final : public api::Client {
 public:
  std::map<std::string, Value> answers;
  // Calls answered or refused since the last Reset.
  int calls = 0;
  void Reset() {
    answers.clear();
    calls = 0;
  }

  Result<std::shared_ptr<const api::AuthToken>> FindToken(const std::string&) override {
    return std::make_shared<const api::AuthToken>(api::AuthToken{"Bearer", 0, "fuzz"});
  }
  Status Get(const std::string& url, api::Headers&, Value& r) override { return Answer("GET " + url, r); }
  Status Post(const std::string&, api::Headers&, const Value&, Value&) override { return Refused(); }
  Status Put(const std::string&, api::Headers&, const Value&, Value&) override { return Refused(); }
  Status Patch(const std::string&, api::Headers&, const Value&, Value&) override { return Refused(); }
  Status Delete(const std::string&, api::Headers&, Value&) override { return Refused(); }
  Result<api::Response> GetResp(const std::string&, api::Headers&, Value&) override { return Fail(Refusal()); }
  Result<api::Response> PostResp(const std::string&, api::Headers&, const Value&, Value&) override {
    return Fail(Refusal());
  }
  Result<api::Response> PutResp(const std::string&, api::Headers&, const Value&, Value&) override {
    return Fail(Refusal());
  }
  Result<api::Response> PatchResp(const std::string&, api::Headers&, const Value&, Value&) override {
    return Fail(Refusal());
  }
  Result<api::Response> DeleteResp(const std::string&, api::Headers&, Value&) override { return Fail(Refusal()); }

  using api::Client::GetLatest;
  using api::Client::GetQuery;
  using api::Client::PostLatest;
  using api::Client::PostQuery;
  Status GetQuery(api::Headers&, const Value&, Value& r) override { return Answer("GetQuery", r); }
  Status PostQuery(api::Headers&, const Value&, Value& r) override { return Answer("PostQuery", r); }
  Status GetLatest(api::Headers&, const Value&, Value& r) override { return Answer("GetLatest", r); }
  Status PostLatest(api::Headers&, const Value&, Value& r) override { return Answer("PostLatest", r); }

#define MORVATH_FUZZ_FIVE(Stem)                                                                                     \
  Status Find##Stem##Query(api::Headers&, const Value&, Value& r) override { return Answer(#Stem "Query", r); }     \
  Status Save##Stem(api::Headers&, const Value&, Value&) override { return Refused(); }                             \
  Status Del##Stem##ById(api::Headers&, const std::string&, Value&) override { return Refused(); }                  \
  Status Update##Stem##ById(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); } \
  Status Replace##Stem##ById(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); }
#define MORVATH_FUZZ_SIX(Stem) \
  MORVATH_FUZZ_FIVE(Stem)      \
  Status Find##Stem##ById(api::Headers&, const std::string& id, Value& r) override { return Answer(#Stem "/" + id, r); }
  MORVATH_API_SIX_OPERATION_RESOURCES(MORVATH_FUZZ_SIX)
  MORVATH_FUZZ_FIVE(FlowTask)
#undef MORVATH_FUZZ_SIX
#undef MORVATH_FUZZ_FIVE

  api::StatusResult FindFlowTaskById(api::Headers&, const std::string& id, Value& r) override {
    auto st = Answer("FlowTask/" + id, r);
    return {st ? 200 : 404, st};
  }
  Status FindTagsById(api::Headers&, const std::string& id, Value& r) override { return Answer("Tags/" + id, r); }
  Status FindGatewayByType(api::Headers&, const std::string& type, Value& r) override {
    return Answer("GatewayType/" + type, r);
  }
  Status FindDepartmentById(api::Headers&, const std::string& id, Value& r) override {
    return Answer("Department/" + id, r);
  }
  Status FindWarnQuery(api::Headers&, bool, const Value&, Value& r) override { return Answer("WarnQuery", r); }
  Status FindWarnById(api::Headers&, const std::string& id, bool, Value& r) override { return Answer("Warn/" + id, r); }
  Status SaveWarn(api::Headers&, const Value&, bool, Value&) override { return Refused(); }
  Status DelWarnById(api::Headers&, const std::string&, bool, Value&) override { return Refused(); }
  Status UpdateWarnById(api::Headers&, const std::string&, bool, const Value&, Value&) override { return Refused(); }
  Status ReplaceWarnById(api::Headers&, const std::string&, bool, const Value&, Value&) override { return Refused(); }
  Status FindExtQuery(api::Headers&, const std::string& table, const Value&, Value& r) override {
    return Answer("ExtQuery/" + table, r);
  }
  Status FindExtById(api::Headers&, const std::string& table, const std::string& id, Value& r) override {
    return Answer("Ext/" + table + "/" + id, r);
  }
  Status SaveExt(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); }
  Status SaveManyExt(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); }
  Status DelExtById(api::Headers&, const std::string&, const std::string&, Value&) override { return Refused(); }
  Status DelExtAll(api::Headers&, const Value&, Value&) override { return Refused(); }
  Status UpdateExtById(api::Headers&, const std::string&, const std::string&, const Value&, Value&) override {
    return Refused();
  }
  Status ReplaceExtById(api::Headers&, const std::string&, const std::string&, const Value&, Value&) override {
    return Refused();
  }
  Status UpdateManyExt(api::Headers&, const std::string&, const Value&, const Value&, Value&) override {
    return Refused();
  }
  Status DelManyExt(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); }
  Status ChangeCommand(api::Headers&, const std::string&, const Value&, Value&) override { return Refused(); }
  Result<std::string> DriverConfig(api::Headers&, const std::string&, const std::string&) override {
    return Fail(Refusal());
  }
  api::StatusResult FindProjectQuery(api::Headers&, std::chrono::milliseconds, const Value&, Value& r) override {
    auto st = Answer("ProjectQuery", r);
    return {st ? 200 : 404, st};
  }

 private:
  static Error Refusal() { return Error("fuzz double: writes are not answered"); }
  Status Refused() {
    ++calls;
    return Fail(Refusal());
  }
  Status Answer(const std::string& key, Value& result) {
    ++calls;
    auto it = answers.find(key);
    if (it == answers.end()) return Fail("404 page not found");
    result = it->second;
    return Ok();
  }
};

// Records every command; completes and fails without error.
class RecordingJobClient final : public zeebe::JobClient {
 public:
  struct Completed {
    int64_t key = 0;
    std::string variables;
  };
  struct Failed {
    int64_t key = 0;
    int32_t retries = 0;
    std::string message;
  };

  Status CompleteJob(const Context&, int64_t job_key, const std::string& variables_json) override {
    std::lock_guard lock(mu_);
    completed.push_back({job_key, variables_json});
    return Ok();
  }
  Status FailJob(const Context&, int64_t job_key, int32_t retries, const std::string& error_message) override {
    std::lock_guard lock(mu_);
    failed.push_back({job_key, retries, error_message});
    return Ok();
  }
  std::string Describe() const override { return "fuzz job client"; }
  void Clear() {
    std::lock_guard lock(mu_);
    completed.clear();
    failed.clear();
  }

  std::vector<Completed> completed;
  std::vector<Failed> failed;

 private:
  std::mutex mu_;
};

// A log sink that keeps nothing: entries are still formatted (that code is part of what
// is fuzzed), only the write is skipped.
class DropSink final : public logger::Sink {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Sends every log entry, at every level up to debug, into a DropSink.
inline void QuietLogger() {
  logger::SetOutput(std::make_shared<DropSink>());
  logger::SetLevel(logger::kDebug);
}

// Cuts `data` at each line that is exactly "%%" (the separator of the multi-part inputs);
// at most `n` parts, the last holding the rest.
inline std::vector<std::string_view> SplitParts(std::string_view data, std::size_t n) {
  std::vector<std::string_view> parts;
  constexpr std::string_view kSep = "\n%%\n";
  while (parts.size() + 1 < n) {
    auto at = data.find(kSep);
    if (at == std::string_view::npos) break;
    parts.push_back(data.substr(0, at));
    data.remove_prefix(at + kSep.size());
  }
  parts.push_back(data);
  return parts;
}

// Stops the fuzzer with a report when `ok` is false: a broken promise of the code under
// test (the input is saved by libFuzzer as a crash).
#define MORVATH_FUZZ_CHECK(ok, ...)                                     \
  do {                                                                  \
    if (!(ok)) {                                                        \
      std::fprintf(stderr, "fuzz check failed: %s\n", #ok);             \
      std::fprintf(stderr, "%s\n", ::fmt::format(__VA_ARGS__).c_str()); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

}  // namespace morvath::fuzz
