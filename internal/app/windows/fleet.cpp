/*
 * Keeps a generation number, shared by all instances through one Redis hash, and tells the caller
 * whether this instance may still rely on it. A background thread beats once per period: it
 * fingerprints the Redis masters, runs the coordination script, and stores the returned
 * generation, its age and the time of success in atomics. Current and Age read those atomics
 * without a lock or a network call. Moves, leaving and subscription changes run the same script in
 * other modes, and a held generation is only ever raised. The mutex guards the stop flag, beat
 * count and failure flag, and the condition variable wakes both the loop and WaitBeat.
 */
#include "internal/app/windows/fleet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "service/logger/logger.h"

namespace morvath::app::windows {
namespace {

using Clock = std::chrono::steady_clock;

// The coordination script. KEYS[1]: the hash. ARGV: mode ("beat", "move", "leave", "sub",
// "unsub"), member id, fingerprint, expiry ms, the highest gen the caller saw, "1" when an
// expired member moves gen, and whether the caller is subscribed to the live stream ("1",
// "0", or "" when subscriptions are not tracked). Returns {gen, moved (0/1), live members,
// expired members, now - gen}. Times are the node's (TIME), so the instances' clocks never
// matter.
//
// Subscriptions (tracked for a stream that loses what nobody receives): `sub:<id>` holds the
// node's time of the subscribed member's last word. A moment with no subscribed member is a
// gap: gen moves when the last one unsubscribes or leaves, and when one subscribes while no
// other is, so that a window filled in the gap is not served afterwards.
constexpr std::string_view kScript = R"lua(
local key = KEYS[1]
local mode, id, fp = ARGV[1], ARGV[2], ARGV[3]
local expiry, seen = tonumber(ARGV[4]), tonumber(ARGV[5])
local subscribed = ARGV[7]
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local stored = tonumber(redis.call('HGET', key, 'gen'))
local gen = stored or 0
local moved = 0
local function move()
  if moved == 0 then
    gen = math.max(gen + 1, seen + 1, now)
    moved = 1
  end
end
-- Whether a member other than the caller is subscribed (its word within the expiry).
local function others_subscribed()
  local fields = redis.call('HGETALL', key)
  for i = 1, #fields, 2 do
    local f = fields[i]
    if string.sub(f, 1, 4) == 'sub:' and f ~= 'sub:' .. id then
      local at = tonumber(fields[i + 1])
      if at ~= nil and now - at <= expiry then return true end
    end
  end
  return false
end
if mode == 'leave' or mode == 'unsub' then
  if mode == 'leave' then redis.call('HDEL', key, 'member:' .. id) end
  local was = redis.call('HDEL', key, 'sub:' .. id)
  if was == 1 and not others_subscribed() and stored ~= nil then
    move()
    redis.call('HSET', key, 'gen', string.format('%d', gen))
  end
  return {gen, moved, 0, 0, now - gen}
end
-- No gen: a new fleet or a lost key. A gen below one the caller saw: a restored key.
if mode == 'move' or stored == nil or stored < seen then move() end
if mode == 'sub' then
  if not others_subscribed() then move() end
  redis.call('HSET', key, 'sub:' .. id, string.format('%d', now))
end
local live, expired = 0, 0
if mode == 'beat' then
  local old = redis.call('HGET', key, 'fp')
  if old and old ~= fp then move() end
  redis.call('HSET', key, 'fp', fp, 'member:' .. id, string.format('%d', now))
  if subscribed == '1' then
    redis.call('HSET', key, 'sub:' .. id, string.format('%d', now))
  elseif subscribed == '0' then
    redis.call('HDEL', key, 'sub:' .. id)
  end
  local fields = redis.call('HGETALL', key)
  for i = 1, #fields, 2 do
    local f = fields[i]
    local at = tonumber(fields[i + 1])
    if string.sub(f, 1, 7) == 'member:' then
      if at == nil or now - at > expiry then
        redis.call('HDEL', key, f, 'sub:' .. string.sub(f, 8))
        expired = expired + 1
      else
        live = live + 1
      end
    elseif string.sub(f, 1, 4) == 'sub:' and (at == nil or now - at > expiry) then
      redis.call('HDEL', key, f)
    end
  end
  if expired > 0 and ARGV[6] == '1' then move() end
end
if moved == 1 then redis.call('HSET', key, 'gen', string.format('%d', gen)) end
return {gen, moved, live, expired, now - gen}
)lua";

// Pads to 16 hex digits, so ids have a fixed width: 255 becomes 00000000000000ff.
std::string RandomId() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return fmt::format("{:016x}", dist(rd));
}

// The value of `name` in an INFO text ("name:value" lines); empty when absent.
std::string_view InfoField(std::string_view info, std::string_view name) {
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(pos, end - pos);
    // INFO lines end in CR LF; the CR would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon must follow the name directly. Without that test "master_replid" would also match
    // the line "master_replid2:...".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

// A steady clock, so setting the system time neither expires nor prolongs a heartbeat. Values
// compare only within this process.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Raises `a` to `v` when `v` is higher.
void RaiseTo(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once the stored value has reached `v`. If
  // two threads bring 5 and 9, the result is 9 in either order.
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace

Result<Built<std::shared_ptr<Fleet>>> Fleet::New(std::shared_ptr<redisdb::Client> redis, FleetOptions options) {
  if (!redis) return Fail("fleet: no Redis client");
  if (options.heartbeat.count() <= 0)
    return Failf("fleet: heartbeat period must be positive, not {} ms", options.heartbeat.count());
  // Read before `options` is moved into the constructor.
  const bool run = options.run_heartbeat;
  std::shared_ptr<Fleet> fleet(new Fleet(std::move(redis), std::move(options)));
  // The thread gets a raw pointer. A shared_ptr would keep the object alive from its own thread,
  // and the destructor, which stops and joins that thread, would not run.
  if (run) fleet->thread_ = std::thread([f = fleet.get()] { f->Loop(); });
  return Built<std::shared_ptr<Fleet>>{fleet, Once([fleet] { fleet->Stop(); })};
}

Fleet::Fleet(std::shared_ptr<redisdb::Client> redis, FleetOptions options)
    : redis_(std::move(redis)),
      id_(options.instance_id.empty() ? RandomId() : options.instance_id),
      key_(options.prefix + "fleet"),
      period_(options.heartbeat),
      move_on_expired_(options.move_on_expired_member) {
  // Heartbeats of the loop derive from this context, which lets Stop interrupt one that is waiting
  // for Redis.
  std::tie(stop_ctx_, cancel_) = Context::Background().WithCancel();
}

Fleet::~Fleet() { Stop(); }

// Sets the flag under the mutex so that a waiter cannot miss it between its test and its wait,
// then cancels a heartbeat in flight, wakes the waiters and joins. The mutex must be free during
// the join, because the loop and Heartbeat take it. A later call finds nothing to join, so the
// release function and the destructor may both call this.
void Fleet::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cancel_();
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void Fleet::Loop() {
  // The first heartbeat is due at once, not after one period.
  auto next = Clock::now();
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!stopping_ && Clock::now() < next) cv_.WaitUntil(lock, next);
      if (stopping_) return;
    }
    const auto started = Clock::now();
    // A heartbeat that takes longer than its period has failed: the next one is due.
    (void)Heartbeat(stop_ctx_.WithDeadline(started + period_));
    // Counted from the start of the beat. With a period of 1000 ms, a beat of 200 ms is followed
    // by a wait of 800 ms; one that used up the full period is followed by the next at once, and
    // missed beats do not pile up.
    next = started + period_;
  }
}

std::optional<int64_t> Fleet::Current() const {
  const int64_t ok = last_ok_ns_.load(std::memory_order_acquire);
  // Zero means that no heartbeat has succeeded yet. A generation accepted by a move or a
  // subscription alone is therefore not reported until a beat succeeds.
  if (ok == 0 || NowNs() - ok > std::chrono::nanoseconds(Expiry()).count()) return std::nullopt;
  return gen_.load(std::memory_order_acquire);
}

std::optional<std::chrono::milliseconds> Fleet::Age() const {
  if (!Current()) return std::nullopt;
  const int64_t since_beat_ns = NowNs() - last_ok_ns_.load(std::memory_order_acquire);
  // Adds the time since the beat to the age known at the beat: 5000 ms then and 1200 ms since give
  // 6200 ms. The stored part can be negative after MoveGeneration, hence the lower bound of 0.
  return std::chrono::milliseconds(
      std::max<int64_t>(0, age_at_beat_ms_.load(std::memory_order_relaxed) + since_beat_ns / 1'000'000));
}

// Returns the highest generation held, which may exceed the argument: with 120 held, a late reply
// of 100 returns 120.
int64_t Fleet::Accept(int64_t gen) {
  RaiseTo(gen_, gen);
  return gen_.load(std::memory_order_acquire);
}

// Names the set of masters in one text, which the script compares with the stored one; a
// difference moves the generation. A restarted server has a new run_id, so it shows up even at the
// same address.
Result<std::string> Fleet::Fingerprint(const Context& ctx) {
  auto replies = redis_->DoOnMasters(ctx, {"INFO"});
  if (!replies) return Fail(replies.error());
  std::vector<std::string> entries;
  entries.reserve(replies->size());
  for (const redisdb::NodeReply& node : *replies) {
    // One silent node fails the whole fingerprint. A text without it would look like a changed
    // fleet and move the generation for no reason.
    if (!node.reply) return Failf("fleet: INFO of {}: {}", node.addr, node.reply.error().Text());
    if (!node.reply->is_string()) return Failf("fleet: INFO of {}: not a text", node.addr);
    const auto& info = node.reply->get_ref<const std::string&>();
    std::string_view run_id = InfoField(info, "run_id");
    std::string_view replid = InfoField(info, "master_replid");
    if (run_id.empty() || replid.empty()) return Failf("fleet: INFO of {} names no run_id or master_replid", node.addr);
    entries.push_back(fmt::format("{} {} {}", node.addr, run_id, replid));
  }
  if (entries.empty()) return Fail("fleet: no Redis master");
  // The order of the replies must not matter, or the same masters could yield two different
  // fingerprints.
  std::sort(entries.begin(), entries.end());
  return fmt::format("{}", fmt::join(entries, ","));
}

// Sends the highest generation seen, so the script can notice a hash that has gone back. With 1000
// stored, 1200 seen and a node time of 1100, it moves to max(1001, 1201, 1100) = 1201. The
// fingerprint and the subscription argument matter in "beat" mode only.
Result<Fleet::ScriptResult> Fleet::RunScript(const Context& ctx, std::string_view mode, const std::string& fp) {
  auto pipe = redis_->Pipeline();
  pipe->Do({"EVAL", std::string(kScript), "1", key_, std::string(mode), id_, fp, std::to_string(Expiry().count()),
            std::to_string(gen_.load(std::memory_order_acquire)), move_on_expired_ ? "1" : "0", SubscribedArg()});
  auto replies = pipe->Exec(ctx);
  if (!replies) return Fail(replies.error());
  if (replies->size() != 1) return Fail("fleet: no reply to the coordination script");
  redisdb::Reply& reply = replies->front();
  if (!reply) return Fail(reply.error());
  const Value& v = *reply;
  // The reply must be five integers before any is read; their order is that of the script's return
  // statement. The member counts are 0 in modes other than "beat".
  if (!v.is_array() || v.size() != 5 ||
      !std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_number_integer(); })) {
    return Failf("fleet: unexpected reply to the coordination script: {}", v.dump());
  }
  return ScriptResult{.gen = v[0].get<int64_t>(),
                      .moved = v[1].get<int64_t>() == 1,
                      .members = v[2].get<int64_t>(),
                      .expired = v[3].get<int64_t>(),
                      .age_ms = v[4].get<int64_t>()};
}

Result<int64_t> Fleet::Heartbeat(const Context& ctx) {
  // Taken before the requests go out, so a slow reply does not make the heartbeat look fresher
  // than it is.
  const int64_t started = NowNs();
  auto fp = Fingerprint(ctx);
  // A failed fingerprint becomes a failed result instead of an early return, so the beat is still
  // counted and logged below.
  Result<ScriptResult> result = fp ? RunScript(ctx, "beat", *fp) : Fail(fp.error());
  int64_t gen = 0;
  if (result) {
    gen = Accept(result->gen);
    members_.store(result->members, std::memory_order_relaxed);
    expired_.fetch_add(result->expired, std::memory_order_relaxed);
    // The age belongs to the gen the script returned; a higher one held already is newer.
    age_at_beat_ms_.store(gen == result->gen ? std::max<int64_t>(0, result->age_ms) : 0, std::memory_order_relaxed);
    // Stored last: a reader that sees the new time also sees the generation stored before it. The
    // opposite order could present an outdated generation as fresh.
    RaiseTo(last_ok_ns_, started);
  }
  bool was_failing = false;
  {
    MutexLock lock(mu_);
    // Counts failed beats too, so WaitBeat returns after an attempt and not necessarily after a
    // success.
    ++beats_;
    was_failing = failing_;
    failing_ = !result;
  }
  cv_.NotifyAll();
  if (!result) {
    // Logged on the change from working to failing only; a long outage gives one warning and, at
    // its end, one message of recovery.
    if (!was_failing) {
      logger::Warnf("fleet {}: heartbeat failed: {} (fleet windows are not served once it fails for {} ms)", id_,
                    result.error().Text(), Expiry().count());
    }
    return Fail(result.error());
  }
  if (was_failing) logger::Infof("fleet {}: heartbeat answered again", id_);
  if (result->moved) logger::Infof("fleet {}: generation moved to {}", id_, result->gen);
  if (result->expired > 0) {
    logger::Warnf("fleet {}: removed {} member(s) whose heartbeat expired without leaving", id_, result->expired);
  }
  return gen;
}

Result<int64_t> Fleet::MoveGeneration(const Context& ctx) {
  auto result = RunScript(ctx, "move", "");
  if (!result) return Fail(result.error());
  logger::Infof("fleet {}: generation moved to {}", id_, result->gen);
  const int64_t gen = Accept(result->gen);
  if (gen == result->gen) {
    // Age() adds the time since the last heartbeat: take it off here.
    const int64_t since_beat_ms = (NowNs() - last_ok_ns_.load(std::memory_order_acquire)) / 1'000'000;
    // The result may be negative on purpose. A move with age 0, 400 ms after the last beat, stores
    // -400, and Age() adds the 400 back to get 0.
    age_at_beat_ms_.store(std::max<int64_t>(0, result->age_ms) - since_beat_ms, std::memory_order_relaxed);
  }
  return gen;
}

Status Fleet::Leave(const Context& ctx) {
  auto result = RunScript(ctx, "leave", "");
  if (!result) return Fail(result.error());
  // Leaving moves the generation only when this was the last subscribed member; otherwise there is
  // nothing new to accept.
  if (result->moved) {
    logger::Infof("fleet {}: the last subscribed member left: generation moved to {}", id_, result->gen);
    Accept(result->gen);
  }
  return Ok();
}

Result<int64_t> Fleet::SetSubscribed(const Context& ctx, bool subscribed) {
  // Set before the script runs and kept if it fails, so the following heartbeats send the new
  // state in any case.
  subscribed_.store(subscribed ? 1 : 0, std::memory_order_release);
  auto result = RunScript(ctx, subscribed ? "sub" : "unsub", "");
  if (!result) return Fail(result.error());
  if (result->moved) {
    logger::Infof("fleet {}: {}: generation moved to {}", id_,
                  subscribed ? "subscribed while no other member was" : "the last subscribed member unsubscribed",
                  result->gen);
  }
  return Accept(result->gen);
}

std::string Fleet::SubscribedArg() const {
  switch (subscribed_.load(std::memory_order_acquire)) {
    case 1:
      return "1";
    case 0:
      return "0";
    // Any other value means subscriptions are not tracked; the empty text makes a beat leave this
    // member's subscription field alone.
    default:
      return "";
  }
}

uint64_t Fleet::Beats() const {
  MutexLock lock(mu_);
  return beats_;
}

// Waits for a beat later than `after`, a count taken from Beats(): with 3 it returns when the
// count reaches 4. Reading the count before the event of interest ensures that a beat finishing in
// between is not missed.
Status Fleet::WaitBeat(const Context& ctx, uint64_t after) {
  CancelWake wake(ctx, mu_, cv_);
  MutexLock lock(mu_);
  while (beats_ <= after && !stopping_ && !ctx.Done()) cv_.WaitUntil(lock, ctx.DeadlineOr());
  // Tested first, so a beat that arrives together with a stop or a cancellation still counts as
  // success.
  if (beats_ > after) return Ok();
  if (stopping_) return Fail("fleet: stopped");
  return ctx.Err();
}

}  // namespace morvath::app::windows
