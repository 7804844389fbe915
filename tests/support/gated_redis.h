// A Redis double for asset record reads held at a gate: every HGet/HMGet of a record waits
// until Open() (or until its context ends, answered then with the context's error), then
// answers each field as the record {"id":<field>,"model":"m1"}. It counts the reads that
// reached the gate and those whose context ended there. Nothing else of Redis is used by
// an asset record read that Redis answers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/util/mutex.h"

namespace morvath::testing_support {

class GatedRedis final : public redisdb::Client {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Reads that have reached the gate so far.
  int Entered() const {
    MutexLock lock(mu_);
    return entered_;
  }
  // Reads whose context ended (cancelled or past its deadline) at the gate.
  int Abandoned() const {
    MutexLock lock(mu_);
    return abandoned_;
  }
  // Reads waiting at the gate now.
  int Waiting() const {
    MutexLock lock(mu_);
    return waiting_;
  }

  Result<std::string> HGet(const Context& ctx, const std::string&, const std::string& field) override {
    if (auto st = Pass(ctx); !st) return Fail(st.error());
    return Record(field);
  }
  Result<std::vector<Value>> HMGet(const Context& ctx, const std::string&,
                                   const std::vector<std::string>& fields) override {
    if (auto st = Pass(ctx); !st) return Fail(st.error());
    std::vector<Value> out;
    for (const auto& field : fields) out.emplace_back(Record(field));
    return out;
  }

  Result<int64_t> Del(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<std::string> Get(const Context&, const std::string&) override { return Unused(); }
  Result<int64_t> HDel(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Unused();
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string&) override { return Unused(); }
  Result<bool> HMSet(const Context&, const std::string&, const std::vector<Value>&) override { return Unused(); }
  Result<int64_t> HSet(const Context&, const std::string&, const std::vector<Value>&) override { return Unused(); }
  Result<bool> HSetNX(const Context&, const std::string&, const std::string&, const Value&) override {
    return Unused();
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return nullptr; }
  Result<std::string> Set(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Unused();
  }
  Result<bool> SetNX(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Unused();
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return nullptr; }
  Result<std::string> Ping(const Context&) override { return std::string("PONG"); }

 private:
  static std::unexpected<Error> Unused() { return Fail("not used by an asset record read that Redis answers"); }
  static std::string Record(const std::string& field) { return fmt::format(R"({{"id":"{}","model":"m1"}})", field); }

  // Waits at the gate; the context's error when it ends first.
  Status Pass(const Context& ctx) {
    CancelWake wake(ctx, mu_, cv_);
    MutexLock lock(mu_);
    ++entered_;
    ++waiting_;
    cv_.NotifyAll();
    while (!open_ && ctx.Err()) cv_.WaitUntil(lock, ctx.DeadlineOr());
    --waiting_;
    if (open_) return Ok();
    ++abandoned_;
    return ctx.Err();
  }

  mutable Mutex mu_;
  CondVar cv_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
  int entered_ ABSL_GUARDED_BY(mu_) = 0;
  int abandoned_ ABSL_GUARDED_BY(mu_) = 0;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace morvath::testing_support
