// The fleet's windows against the local stack's Redis servers: the single server and the
// 3-master cluster, every test on both (label "server"). Each test keeps its keys under a
// prefix of its own and deletes them afterwards.
#include "internal/app/windows/redis_windows.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "tests/redisdb/redis_env.h"
#include "tests/support/private_redis.h"
#include "tests/support/stack_env.h"

namespace morvath::app::windows {

// GoogleTest finds PrintTo by argument-dependent lookup, so these two stand in the namespace of
// the types they print and not in the unnamed one below. A mismatch then shows a value of "7" at
// 1500 ms as 1500=7.
void PrintTo(const TimedValue& v, std::ostream* os) { *os << v.ms << "=" << v.value; }
void PrintTo(const AssetRef& a, std::ostream* os) { *os << a.project << "/" << a.asset; }

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The parameter of the whole suite. `name` ends up in the test names and so in the key prefix,
// which means it must be unique and hold only letters, digits or underscores. `cluster` picks the
// addresses in SetUp and ObjectEncoding and the number of key groups the batch test expects.
struct Backend {
  std::string name;
  bool cluster = false;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// The client with the function that shuts it down. Whoever holds it calls release after the last
// command; a null client marks a connection that failed.
struct Built {
  std::shared_ptr<redisdb::Client> client;
  ReleaseFunc release;
};

// A failed connection is recorded without ending the test and gives an empty Built, so callers
// must check `client` before they use it. cfg.Addrs needs at least one entry, since the message
// reads the first.
Built Connect(const config::Redis& cfg) {
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) {
    ADD_FAILURE() << "Redis at " << cfg.Addrs[0] << ": " << built.error().Text();
    return {};
  }
  return {built->component, built->release};
}

// One command through the client (the cluster client follows MOVED to the key's node).
Value Command(redisdb::Client& client, std::vector<std::string> cmd) {
  // A pipeline of one command can fail at two levels: Exec as a whole, or the reply to the command
  // itself. Either one is recorded as a test failure and gives a null Value.
  auto pipe = client.Pipeline();
  pipe->Do(std::move(cmd));
  auto replies = pipe->Exec(Context::Background());
  if (!replies) {
    ADD_FAILURE() << replies.error().Text();
    return nullptr;
  }
  if (!replies->front()) {
    ADD_FAILURE() << replies->front().error().Text();
    return nullptr;
  }
  return *replies->front();
}

// The node's clock, in ms (every node of the stack runs on this machine).
int64_t NodeNow(redisdb::Client& client) {
  // TIME answers with two strings, seconds and microseconds within the second. For "1700" and
  // "250999" the result is 1700 * 1000 + 250999 / 1000 = 1700250 ms. A reply of another shape
  // gives 0.
  Value t = Command(client, {"TIME"});
  if (!t.is_array() || t.size() != 2) return 0;
  return std::stoll(t[0].get<std::string>()) * 1000 + std::stoll(t[1].get<std::string>()) / 1000;
}

// OBJECT ENCODING of `key`, asked of the node that holds it (the command's key is not its
// first argument, so it is sent to each node directly).
std::string ObjectEncoding(const Backend& backend, const std::string& key) {
  const std::vector<std::string> addrs =
      backend.cluster ? stack::RedisClusterAddrs() : std::vector<std::string>{stack::RedisAddr()};
  for (const std::string& addr : addrs) {
    auto reply = redisdb::testing::Raw(addr, {"OBJECT", "ENCODING", key});
    // A cluster node that does not serve the key's slot answers with an error, and a missing key
    // gives nil, so only a string reply comes from the node that holds the key. The caller gets an
    // empty string when no node gave one.
    if (reply && reply->type == REDIS_REPLY_STRING) return std::string(reply->str, reply->len);
  }
  return "";
}

// A client that hands out its keys as one group whatever node serves them: a grouping
// that went stale before the call.
class OneGroupClient final : public redisdb::Client {
 public:
  explicit OneGroupClient(std::shared_ptr<redisdb::Client> inner) : inner_(std::move(inner)) {}
  // The qualified call runs the base class's grouping on this object instead of asking inner_,
  // which knows the nodes. The other overrides forward to inner_, so the commands themselves still
  // reach the real servers.
  Result<std::vector<std::vector<std::size_t>>> GroupByNode(const Context& ctx,
                                                            const std::vector<std::string>& keys) override {
    return redisdb::Client::GroupByNode(ctx, keys);
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return inner_->Pipeline(); }
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    return inner_->Del(ctx, keys);
  }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    return inner_->Exists(ctx, keys);
  }
  Result<std::string> Get(const Context& ctx, const std::string& key) override { return inner_->Get(ctx, key); }
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& f) override {
    return inner_->HDel(ctx, key, f);
  }
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override {
    return inner_->HGet(ctx, key, field);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override {
    return inner_->HGetAll(ctx, key);
  }
  Result<std::vector<Value>> HMGet(const Context& ctx, const std::string& key,
                                   const std::vector<std::string>& f) override {
    return inner_->HMGet(ctx, key, f);
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const std::vector<Value>& v) override {
    return inner_->HMSet(ctx, key, v);
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const std::vector<Value>& v) override {
    return inner_->HSet(ctx, key, v);
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& f, const Value& v) override {
    return inner_->HSetNX(ctx, key, f, v);
  }
  Result<std::string> Set(const Context& ctx, const std::string& key, const Value& v,
                          std::chrono::milliseconds e) override {
    return inner_->Set(ctx, key, v, e);
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& v, std::chrono::milliseconds e) override {
    return inner_->SetNX(ctx, key, v, e);
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return inner_->TxPipeline(); }
  Result<std::string> Ping(const Context& ctx) override { return inner_->Ping(ctx); }

 private:
  std::shared_ptr<redisdb::Client> inner_;
};

// Runs each test body once per Backend. SetUp connects and picks a prefix, Windows() builds the
// object under test on that prefix, Read and Fresh drive it through claim and fill, and TearDown
// deletes the assets that Use recorded.
class RedisWindowsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config::Redis cfg;
    if (GetParam().cluster) {
      cfg.Type = "cluster";
      cfg.Addrs = stack::RedisClusterAddrs();
    } else {
      cfg.Addrs = {stack::RedisAddr()};
    }
    built_ = Connect(cfg);
    // Connect records only a non-fatal failure, so this assertion is what keeps GoogleTest from
    // running the body without a client. TearDown still runs in that case, which is why it checks
    // for null first.
    ASSERT_NE(built_.client, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For a parameterized test the name includes the suffix, as in
    // "MergesByTheValuesTimes/single", so the runs on the two servers differ. The process id keeps
    // apart runs that share a server at the same time.
    prefix_ = fmt::format("wtest:{}:{}:", info->name(), getpid());
  }
  void TearDown() override {
    if (!built_.client) return;
    // One key per Del, so the cleanup does not depend on different assets sharing a cluster slot.
    // It must come before the release. Results are ignored because some tests leave an asset
    // without a key.
    for (const auto& [project, asset] : used_) (void)built_.client->Del(ctx_, {AssetKey(prefix_, project, asset)});
    built_.release();
  }

  redisdb::Client& Client() { return *built_.client; }
  RedisWindows Windows(RedisWindowsOptions options = {}) {
    // Overwrites whatever prefix the caller passed: TearDown builds its keys from prefix_ and
    // would miss hashes stored under another one.
    options.prefix = prefix_;
    return RedisWindows(built_.client, options);
  }
  // Records an asset for deletion after the test; returns it.
  std::string Use(const std::string& project, const std::string& asset) {
    // An asset written without being recorded here is left on the shared server by TearDown.
    // Recording one twice only costs a second delete.
    used_.emplace_back(project, asset);
    return asset;
  }
  std::string Key(const std::string& project, const std::string& asset) { return AssetKey(prefix_, project, asset); }

  // One tag's read.
  TagRead Read(const RedisWindows& w, int64_t gen, const std::string& project, const std::string& asset,
               const std::string& tag) {
    // A read is more than a look: on a miss it takes the claim, so a second Read of the same tag
    // gives kPending until the claim is filled, released or expired. On an error the test fails
    // and a default TagRead comes back.
    const TagRef ref{asset, tag};
    auto reads = w.ReadOrClaim(ctx_, gen, project, std::span(&ref, 1));
    if (!reads) {
      ADD_FAILURE() << reads.error().Text();
      return {};
    }
    return reads->front();
  }
  // Claims the tag and fills it with `rows`; the window.
  StoredWindow Fresh(const RedisWindows& w, int64_t gen, const std::string& project, const std::string& asset,
                     const std::string& tag, const std::vector<TimedValue>& rows) {
    // The tag must have neither a window nor a live claim, or the read does not return kClaimed
    // and the expectation fails. `rows` may be in any order; the result is the window as stored,
    // which may hold fewer values than `rows`.
    TagRead read = Read(w, gen, project, asset, tag);
    EXPECT_EQ(read.state, ReadState::kClaimed) << read.error.Text();
    auto filled = w.Fill(ctx_, gen, project, asset, tag, read.token, rows);
    if (!filled) {
      ADD_FAILURE() << filled.error().Text();
      return {};
    }
    return *filled;
  }

  Context ctx_ = Context::Background();
  Built built_;
  std::string prefix_;
  // Pairs of project and asset; TearDown turns them into keys with the same AssetKey that Key()
  // uses.
  std::vector<std::pair<std::string, std::string>> used_;
};

// ms relative to the node's now at the start of a case; kAtZero is a time of 0.
constexpr int64_t kAtZero = INT64_MIN;
// Serves as input and as expectation: `at` is an offset that the test adds to the server's time,
// so the table needs no absolute times.
struct Row {
  int64_t at;
  std::string value;
};

// Each case fills a claimed window with `history`, applies `live` in one batch and compares the
// states and the window read back. The windows hold three values here, so the first case, with
// four, loses its oldest.
TEST_P(RedisWindowsTest, MergesByTheValuesTimes) {
  // `states` has one entry per entry of `live`, in the same order. `window` lists the stored
  // order, which is not always the order of the times, as the far future case shows.
  struct Case {
    std::string name;
    std::vector<Row> history;  // filled first, in this order
    std::vector<Row> live;     // then applied, in this order
    std::vector<ApplyState> states;
    std::vector<Row> window;  // oldest first
  };
  using enum ApplyState;
  // Two cases traced. Same time: 1, 2, 3 takes "x" at -1000 after the 3 and drops the 1, then
  // takes 4 at -2000 after the 2 and drops the 2, leaving 4, 3, "x". Far future: 9, an hour ahead,
  // is placed at now and drops the 1; its repeat is a duplicate; 4, thirty seconds ahead, goes
  // after it and drops the 2, leaving 3, 9, 4 with the 9 still carrying its own time.
  const std::vector<Case> cases = {
      {"history out of order",
       {{-1000, "2"}, {-3000, "0"}, {-2000, "1"}, {-4000, "-1"}},
       {},
       {},
       {{-3000, "0"}, {-2000, "1"}, {-1000, "2"}}},
      {"live out of order",
       {{-5000, "1"}, {-1000, "3"}},
       {{-3000, "2"}},
       {kApplied},
       {{-5000, "1"}, {-3000, "2"}, {-1000, "3"}}},
      {"duplicates",
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}},
       {{-2000, "2"}, {-1000, "3"}},
       {kDuplicate, kDuplicate},
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}}},
      {"same time, another value, counts as newer",
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}},
       {{-1000, "\"x\""}, {-2000, "4"}},
       {kApplied, kApplied},
       {{-2000, "4"}, {-1000, "3"}, {-1000, "\"x\""}}},
      {"older than a full window",
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}},
       {{-4000, "0"}},
       {kOlder},
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}}},
      {"older, window not full",
       {{-3000, "1"}, {-2000, "2"}},
       {{-4000, "0"}},
       {kApplied},
       {{-4000, "0"}, {-3000, "1"}, {-2000, "2"}}},
      // Ordered at the node's now, compared by its own time; a later value within the
      // minute ahead is ordered after it.
      {"far future",
       {{-3000, "1"}, {-2000, "2"}, {-1000, "3"}},
       {{3600000, "9"}, {3600000, "9"}, {30000, "4"}},
       {kApplied, kDuplicate, kApplied},
       {{-1000, "3"}, {3600000, "9"}, {30000, "4"}}},
      {"time 0 is the node's now",
       {{-2000, "1"}, {-1000, "2"}},
       {{kAtZero, "5"}},
       {kApplied},
       {{-2000, "1"}, {-1000, "2"}, {kAtZero, "5"}}},
  };
  RedisWindows w = Windows();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new asset for each case, so no window or claim of an earlier case is found.
    const std::string asset = Use("p", fmt::format("asset{}", n++));
    // The server's clock, not the test's, because the far future and time 0 are judged against it.
    const int64_t base = NodeNow(Client());
    // kAtZero has to be caught before the addition, which would otherwise give a huge negative
    // time instead of 0. With base 1700000, an offset of -1000 becomes 1699000.
    auto at = [&](int64_t rel) { return rel == kAtZero ? 0 : base + rel; };
    std::vector<TimedValue> history;
    for (const Row& r : c.history) history.push_back({at(r.at), r.value});
    Fresh(w, 1, "p", asset, "t", history);
    std::vector<LiveValue> live;
    for (const Row& r : c.live) live.push_back({"p", asset, "t", at(r.at), r.value});
    auto report = w.Apply(ctx_, 1, live);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(report->states, c.states);
    EXPECT_THAT(report->failed, IsEmpty());
    // Read after the Apply, so that base and after enclose the moment at which the server stamped
    // a value of time 0.
    const int64_t after = NodeNow(Client());

    TagRead read = Read(w, 1, "p", asset, "t");
    ASSERT_EQ(read.state, ReadState::kHit);
    // Fatal, because the loop below indexes read.window by the expected size.
    ASSERT_EQ(read.window.size(), c.window.size());
    for (std::size_t i = 0; i < c.window.size(); ++i) {
      EXPECT_EQ(read.window[i].value, c.window[i].value) << i;
      if (c.window[i].at == kAtZero) {
        // The exact stamp cannot be known, only that it lies between the two clock readings. The
        // other rows must match to the millisecond.
        EXPECT_GE(read.window[i].ms, base) << i;
        EXPECT_LE(read.window[i].ms, after) << i;
      } else {
        EXPECT_EQ(read.window[i].ms, base + c.window[i].at) << i;
      }
    }
  }
}

TEST_P(RedisWindowsTest, AClaimIsHeldByItsTokenAndFilledWithTheLiveValuesMeanwhile) {
  RedisWindows w = Windows();
  const std::string asset = Use("p", "a");
  const int64_t now = NodeNow(Client());

  // No window is made from live values alone: without a window or a claim they are
  // skipped, and no hash is made either.
  const LiveValue early{"p", asset, "t", now - 4000, "0"};
  EXPECT_THAT(w.Apply(ctx_, 1, std::span(&early, 1)).value().states, ElementsAre(ApplyState::kSkipped));
  // Skipping must leave no trace: a hash made here would be one without a window or a claim in it.
  EXPECT_EQ(Client().Exists(ctx_, {Key("p", asset)}).value(), 0);

  TagRead first = Read(w, 1, "p", asset, "t");
  ASSERT_EQ(first.state, ReadState::kClaimed);
  EXPECT_THAT(first.token, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(Read(w, 1, "p", asset, "t").state, ReadState::kPending);
  // The hash exists by now, but the claim in it is for "t" alone. A live value for "u" is still
  // skipped, since claims are held per tag.
  const LiveValue other{"p", asset, "u", now - 4000, "0"};
  EXPECT_THAT(w.Apply(ctx_, 1, std::span(&other, 1)).value().states, ElementsAre(ApplyState::kSkipped));

  // A wrong token neither fills nor releases.
  auto lost =
      w.Fill(ctx_, 1, "p", asset, "t", "0123456789abcdef0123456789abcdef", std::vector<TimedValue>{{now - 1000, "1"}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrorKind::kClaimLost)) << lost.error().Text();
  // A token that does not match is no error for Release, which reports false, while Fill fails
  // with kClaimLost. The token used has the right shape, 32 hex digits, so it is the mismatch that
  // counts.
  EXPECT_EQ(w.Release(ctx_, "p", asset, "t", "0123456789abcdef0123456789abcdef").value(), false);
  auto fields = Client().HGetAll(ctx_, Key("p", asset));
  ASSERT_TRUE(fields);
  // Neither the refused fill nor the skipped value may leave a window field behind. The claim
  // itself survives, as the kPending read shows.
  EXPECT_FALSE(fields->contains("t"));
  EXPECT_FALSE(fields->contains("u"));
  EXPECT_EQ(Read(w, 1, "p", asset, "t").state, ReadState::kPending);

  // A live value lands in the claimed window; it is not served before the fill.
  const LiveValue live{"p", asset, "t", now - 500, "7"};
  auto report = w.Apply(ctx_, 1, std::span(&live, 1));
  ASSERT_TRUE(report);
  EXPECT_THAT(report->states, ElementsAre(ApplyState::kApplied));
  // One gathered value is no complete window, so readers keep waiting until the history has been
  // filled in.
  EXPECT_EQ(Read(w, 1, "p", asset, "t").state, ReadState::kPending);

  const std::vector<TimedValue> history = {{now - 3000, "1"}, {now - 2000, "2"}, {now - 1000, "3"}};
  auto filled = w.Fill(ctx_, 1, "p", asset, "t", first.token, history);
  ASSERT_TRUE(filled) << filled.error().Text();
  // Three values of history and the live one make four; the window keeps the newest three, so the
  // 1 at now - 3000 falls out and the 7 that came before the fill stays.
  const StoredWindow want = {{now - 2000, "2"}, {now - 1000, "3"}, {now - 500, "7"}};
  EXPECT_EQ(*filled, want);
  TagRead hit = Read(w, 1, "p", asset, "t");
  EXPECT_EQ(hit.state, ReadState::kHit);
  EXPECT_EQ(hit.window, want);
  // The claim went with the fill.
  EXPECT_TRUE(w.Fill(ctx_, 1, "p", asset, "t", first.token, history).error().Is(ErrorKind::kClaimLost));
}

TEST_P(RedisWindowsTest, OfReadersRacingForOneMissExactlyOneClaims) {
  RedisWindows w = Windows();
  const std::string asset = Use("p", "a");
  constexpr int kReaders = 8;
  // Sized before the threads start, so each one writes an element of its own and the vector never
  // reallocates under them; no lock is needed.
  std::vector<TagRead> reads(kReaders);
  {
    // The jthreads join when this block ends, so the counts below see finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReaders; ++i) threads.emplace_back([&, i] { reads[i] = Read(w, 1, "p", asset, "t"); });
  }
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const TagRead& r) { return r.state == ReadState::kClaimed; }),
            1);
  // One claimed and seven pending account for all eight readers, which leaves no room for a hit or
  // a failed read.
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const TagRead& r) { return r.state == ReadState::kPending; }),
            kReaders - 1);
}

TEST_P(RedisWindowsTest, ExpiredReleasedAndVanishedClaims) {
  RedisWindows w = Windows();
  const std::string asset = Use("p", "a");
  const int64_t now = NodeNow(Client());
  const std::vector<TimedValue> history = {{now - 2000, "1"}, {now - 1000, "2"}};

  // An expired claim is replaced; its old token fills nothing.
  TagRead a = Read(w, 1, "p", asset, "expired");
  ASSERT_EQ(a.state, ReadState::kClaimed);
  // Expires the claim without waiting: the same token is written back with a time of 1, long past.
  // The token still matches, so only the time can make the next reader replace the claim.
  ASSERT_TRUE(Client().HSet(ctx_, Key("p", asset), {Value("c:expired"), Value(a.token + ":1")}));
  TagRead b = Read(w, 1, "p", asset, "expired");
  ASSERT_EQ(b.state, ReadState::kClaimed);
  EXPECT_NE(b.token, a.token);
  EXPECT_TRUE(w.Fill(ctx_, 1, "p", asset, "expired", a.token, history).error().Is(ErrorKind::kClaimLost));
  // Two values fit in a window of three, so the stored window equals the history.
  EXPECT_EQ(w.Fill(ctx_, 1, "p", asset, "expired", b.token, history).value(), history);

  // A release drops the claim and what gathered under it: the next reader claims anew
  // and its fill holds the history alone.
  TagRead c = Read(w, 1, "p", asset, "released");
  ASSERT_EQ(c.state, ReadState::kClaimed);
  const LiveValue live{"p", asset, "released", now - 500, "9"};
  ASSERT_THAT(w.Apply(ctx_, 1, std::span(&live, 1)).value().states, ElementsAre(ApplyState::kApplied));
  EXPECT_EQ(w.Release(ctx_, "p", asset, "released", c.token).value(), true);
  // The claim is already gone, so releasing again changes nothing and says so with false.
  EXPECT_EQ(w.Release(ctx_, "p", asset, "released", c.token).value(), false);
  // Had the live 9 survived the release, the window would be 1, 2, 9 instead of the history alone.
  EXPECT_EQ(Fresh(w, 1, "p", asset, "released", history), history);

  // The hash deleted under a claim: the fill writes nothing back.
  TagRead d = Read(w, 1, "p", asset, "gone");
  ASSERT_EQ(d.state, ReadState::kClaimed);
  // Invalidate removes the asset's whole hash, and the claim on "gone" with it. If the fill then
  // wrote anyway, the hash would come back, which the Exists check rules out.
  ASSERT_TRUE(w.Invalidate(ctx_, "p", asset));
  EXPECT_TRUE(w.Fill(ctx_, 1, "p", asset, "gone", d.token, history).error().Is(ErrorKind::kClaimLost));
  EXPECT_EQ(Client().Exists(ctx_, {Key("p", asset)}).value(), 0);
}

TEST_P(RedisWindowsTest, GenerationsOlderMissNewerServe) {
  RedisWindows w = Windows();
  const std::string asset = Use("p", "a");
  const int64_t now = NodeNow(Client());
  const std::vector<TimedValue> history = {{now - 2000, "1"}, {now - 1000, "2"}};
  Fresh(w, 5, "p", asset, "t", history);
  // A second tag that the later read does not ask for, so the test can see that a new generation
  // clears the whole hash and not just the tag being read.
  Fresh(w, 5, "p", asset, "u", history);

  // A reader one heartbeat behind is served; a writer ahead of the hash is not applied.
  TagRead lagging = Read(w, 4, "p", asset, "t");
  EXPECT_EQ(lagging.state, ReadState::kHit);
  EXPECT_EQ(lagging.window, history);
  const LiveValue live{"p", asset, "t", now, "3"};
  // The hash is at 5 and the writer at 6. Applying does not move the hash to the newer generation;
  // the read at 6 below does.
  EXPECT_THAT(w.Apply(ctx_, 6, std::span(&live, 1)).value().states, ElementsAre(ApplyState::kSkipped));

  // A newer generation finds the hash stale: a miss, the old fields gone.
  TagRead fresh = Read(w, 6, "p", asset, "t");
  ASSERT_EQ(fresh.state, ReadState::kClaimed);
  auto fields = Client().HGetAll(ctx_, Key("p", asset));
  ASSERT_TRUE(fields);
  // What remains is "g" and the new claim "c:t". The windows of both "t" and "u" from generation 5
  // are gone.
  EXPECT_EQ(fields->size(), 2u);
  EXPECT_EQ(fields->at("g"), "6");
  EXPECT_TRUE(fields->contains("c:t"));
  // A fill of a newer generation than the hash's does not hold.
  EXPECT_TRUE(w.Fill(ctx_, 7, "p", asset, "t", fresh.token, history).error().Is(ErrorKind::kClaimLost));
  // The refused fill at 7 did not use up the claim, so the same token still works at the hash's
  // own generation.
  EXPECT_EQ(w.Fill(ctx_, 6, "p", asset, "t", fresh.token, history).value(), history);
  EXPECT_EQ(Read(w, 6, "p", asset, "t").state, ReadState::kHit);
}

TEST_P(RedisWindowsTest, ReadsSetAndRefreshTheTtl) {
  RedisWindowsOptions options;
  options.ttl = 100s;
  RedisWindows w = Windows(options);
  const std::string asset = Use("p", "a");
  ASSERT_EQ(Read(w, 1, "p", asset, "t").state, ReadState::kClaimed);
  int64_t ttl = Command(Client(), {"PTTL", Key("p", asset)}).get<int64_t>();
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100000);
  // Cut to 5 seconds so that a refresh can be seen: a remaining time above 5000 ms afterwards can
  // only come from the read in between, and that read is just a pending one.
  Command(Client(), {"PEXPIRE", Key("p", asset), "5000"});
  EXPECT_EQ(Read(w, 1, "p", asset, "t").state, ReadState::kPending);
  EXPECT_GT(Command(Client(), {"PTTL", Key("p", asset)}).get<int64_t>(), 5000);

  // Windows() takes the options by value, so `w` keeps its 100 seconds. A ttl of 0 means the key
  // does not expire.
  options.ttl = 0s;
  RedisWindows forever = Windows(options);
  const std::string kept = Use("p", "kept");
  ASSERT_EQ(Read(forever, 1, "p", kept, "t").state, ReadState::kClaimed);
  // PTTL gives -1 for a key without expiry and -2 for a missing key, so this also shows that the
  // hash exists.
  EXPECT_EQ(Command(Client(), {"PTTL", Key("p", kept)}).get<int64_t>(), -1);
}

TEST_P(RedisWindowsTest, IdsThatWouldMeetStayApart) {
  RedisWindows w = Windows();
  const int64_t now = NodeNow(Client());
  // Pairs that read the same when project and asset are written side by side.
  struct Id {
    std::string project, asset;
  };
  // "a:b" with "c" and "a" with "b:c" both read a:b:c once joined by a colon; "x}" with "{y" and
  // "x}{" with "y" both read x}{y. Braces matter on the cluster too, where the text between them
  // in a key can decide its slot.
  const std::vector<Id> ids = {{"a:b", "c"}, {"a", "b:c"}, {"1:a", "2:b"}, {"1", "a2:b"}, {"x}", "{y"}, {"x}{", "y"}};
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Use(ids[i].project, ids[i].asset);
    keys.push_back(Key(ids[i].project, ids[i].asset));
    Fresh(w, 1, ids[i].project, ids[i].asset, "t", {{now, std::to_string(i)}});
  }
  // A separate loop after all the fills, so an asset overwritten by a later one would show the
  // wrong index as its value.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), keys[i]), 1);
    TagRead read = Read(w, 1, ids[i].project, ids[i].asset, "t");
    ASSERT_EQ(read.state, ReadState::kHit);
    EXPECT_THAT(read.window, ElementsAre(TimedValue{now, std::to_string(i)}));
  }

  // Tags named like the hash's own fields keep their windows apart from them.
  const std::string asset = Use("p", "fields");
  // "g" is the field of the hash's generation and "c:t" that of the claim on tag "t"; the others
  // imitate prefixed names. Stored under their bare names, such tags would overwrite those fields.
  const std::vector<std::string> tags = {"g", "c:t", "t:g", "t", "c:"};
  for (std::size_t i = 0; i < tags.size(); ++i) Fresh(w, 3, "p", asset, tags[i], {{now, std::to_string(i)}});
  for (std::size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i]);
    TagRead read = Read(w, 3, "p", asset, tags[i]);
    ASSERT_EQ(read.state, ReadState::kHit);
    EXPECT_THAT(read.window, ElementsAre(TimedValue{now, std::to_string(i)}));
  }
  // Still the generation the fills used. The window of the tag "g" holds "0", so the two did not
  // meet.
  EXPECT_EQ(Client().HGet(ctx_, Key("p", asset), "g").value(), "3");
}

TEST_P(RedisWindowsTest, AHashOfTenNumericTagsKeepsTheListpackEncoding) {
  RedisWindows w = Windows();
  const int64_t now = NodeNow(Client());
  // Values a second, a minute and hours apart; 17-character tag ids.
  for (int64_t step : {1000LL, 60000LL, 3 * 3600000LL}) {
    SCOPED_TRACE(step);
    const std::string asset = Use("p", fmt::format("every{}", step));
    for (int i = 0; i < 10; ++i) {
      Fresh(w, 1, "p", asset, fmt::format("temperature_{:05}", i),
            {{now - 2 * step, "12.5"}, {now - step, "-3.25"}, {now, "1e-05"}});
    }
    auto fields = Client().HGetAll(ctx_, Key("p", asset));
    ASSERT_TRUE(fields);
    // Ten windows and the generation field; the claims went with their fills.
    ASSERT_EQ(fields->size(), 11u);
    // By default Redis gives up the compact listpack encoding once a field or value of the hash is
    // longer than 64 bytes. It does not convert back afterwards, so the encoding checked below
    // also covers the claims that were stored on the way.
    for (const auto& [field, value] : *fields) EXPECT_LE(value.size(), 64u) << field << " = " << value;
    EXPECT_EQ(ObjectEncoding(GetParam(), Key("p", asset)), "listpack");
  }
}

TEST_P(RedisWindowsTest, ABatchLandsOnceInEveryAssetWhateverItsNode) {
  RedisWindows w = Windows();
  OneGroupClient misgrouped_client(built_.client);
  // The client lives on the stack, so the shared_ptr gets a deleter that does nothing. It is
  // declared before `misgrouped` and therefore outlives it. Taking w's options makes both objects
  // work on the same keys.
  RedisWindows misgrouped(std::shared_ptr<redisdb::Client>(&misgrouped_client, [](redisdb::Client*) {}), w.Options());
  const int64_t now = NodeNow(Client());
  constexpr int kAssets = 60;
  std::vector<TagRef> refs;
  std::vector<std::string> keys;
  for (int i = 0; i < kAssets; ++i) {
    refs.push_back({Use("p", fmt::format("asset{}", i)), "t"});
    keys.push_back(Key("p", refs.back().asset));
  }
  // One read claims every asset's tag; each is filled.
  auto reads = w.ReadOrClaim(ctx_, 1, "p", refs);
  ASSERT_TRUE(reads) << reads.error().Text();
  for (int i = 0; i < kAssets; ++i) {
    ASSERT_EQ((*reads)[i].state, ReadState::kClaimed);
    ASSERT_TRUE(
        w.Fill(ctx_, 1, "p", refs[i].asset, "t", (*reads)[i].token, std::vector<TimedValue>{{now - 1000, "0"}}));
  }
  auto groups = Client().GroupByNode(ctx_, keys);
  ASSERT_TRUE(groups);
  // Sixty assets are enough to put keys on all three masters; on the single server they form one
  // group. Without this the batches below would not be known to span nodes.
  EXPECT_EQ(groups->size(), GetParam().cluster ? 3u : 1u);

  // Each value twice in one batch: applied, then a duplicate. The second batch is sent
  // as one group over keys of every node, and is sent again per key.
  for (const RedisWindows* windows : {&w, &misgrouped}) {
    // The second round needs a time of its own: with the same time and value as the first, its
    // values would be duplicates and none would be applied.
    const int64_t t = windows == &w ? now : now + 1;
    std::vector<LiveValue> values;
    for (int i = 0; i < kAssets; ++i) {
      for (int k = 0; k < 2; ++k) values.push_back({"p", refs[i].asset, "t", t, std::to_string(i)});
    }
    auto report = windows->Apply(ctx_, 1, values);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_THAT(report->failed, IsEmpty()) << report->first_error.Text();
    for (int i = 0; i < kAssets; ++i) {
      // The two copies were pushed next to each other, so asset i has states 2i and 2i + 1, for
      // example 6 and 7 for asset 3.
      EXPECT_EQ(report->states[2 * i], ApplyState::kApplied) << i;
      EXPECT_EQ(report->states[2 * i + 1], ApplyState::kDuplicate) << i;
    }
  }
  auto after = misgrouped.ReadOrClaim(ctx_, 1, "p", refs);
  ASSERT_TRUE(after) << after.error().Text();
  for (int i = 0; i < kAssets; ++i) {
    EXPECT_EQ((*after)[i].state, ReadState::kHit);
    // The three values fill the window exactly. A value that landed twice would have pushed out
    // the "0" from now - 1000.
    EXPECT_THAT((*after)[i].window, ElementsAre(TimedValue{now - 1000, "0"}, TimedValue{now, std::to_string(i)},
                                                TimedValue{now + 1, std::to_string(i)}))
        << i;
  }
}

TEST_P(RedisWindowsTest, AnUnreadableHashFailsOnlyItsOwnAsset) {
  RedisWindows w = Windows();
  const int64_t now = NodeNow(Client());
  const std::string good = Use("p", "good");
  const std::string bad = Use("p", "bad");
  Fresh(w, 1, "p", good, "t", {{now - 1000, "1"}});
  ASSERT_TRUE(Client().Set(ctx_, Key("p", bad), Value("not a hash"), 0ms));

  // The bad asset comes first, so the good one succeeds only if a failure does not stop the rest
  // of the batch.
  const std::vector<LiveValue> values = {{"p", bad, "t", now, "2"}, {"p", good, "t", now, "2"}};
  auto report = w.Apply(ctx_, 1, values);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_THAT(report->states, ElementsAre(ApplyState::kFailed, ApplyState::kApplied));
  EXPECT_THAT(report->failed, ElementsAre(AssetRef{"p", bad}));
  EXPECT_THAT(report->first_error.Text(), ::testing::HasSubstr("WRONGTYPE"));

  const std::vector<TagRef> refs = {{bad, "t"}, {good, "t"}};
  auto reads = w.ReadOrClaim(ctx_, 1, "p", refs);
  ASSERT_TRUE(reads);
  EXPECT_EQ((*reads)[0].state, ReadState::kFailed);
  EXPECT_EQ((*reads)[1].state, ReadState::kHit);
  // The key with the wrong type is left as it was, neither deleted nor replaced by a hash.
  EXPECT_EQ(Client().Get(ctx_, Key("p", bad)).value(), "not a hash");
}

INSTANTIATE_TEST_SUITE_P(Servers, RedisWindowsTest,
                         ::testing::Values(Backend{"single", false}, Backend{"cluster", true}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

// A node that lost its script cache (a restart) is sent the script's text.
TEST(RedisWindowsScriptCacheTest, ANodeWithoutTheScriptsGetsTheirText) {
  // A server of its own, because SCRIPT FLUSH empties the cache for everyone on it and would
  // disturb tests on the shared one.
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ready()) << redis.Output();
  config::Redis cfg;
  cfg.Addrs = {redis.Addr()};
  Built built = Connect(cfg);
  ASSERT_NE(built.client, nullptr);
  RedisWindows w(built.client, {});
  const Context ctx = Context::Background();
  const int64_t now = NodeNow(*built.client);
  const TagRef ref{"a", "t"};
  // Round 0 misses, claims and fills; round 1 reads the window back as a hit. Both begin with an
  // empty script cache.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Command(*built.client, {"SCRIPT", "FLUSH"});
    auto read = w.ReadOrClaim(ctx, 1, "p", std::span(&ref, 1));
    ASSERT_TRUE(read) << read.error().Text();
    if (round == 0) {
      ASSERT_EQ(read->front().state, ReadState::kClaimed);
      // The read above put its script back in the cache, so flushing again makes sure that Fill,
      // too, starts on a server without any scripts.
      Command(*built.client, {"SCRIPT", "FLUSH"});
      ASSERT_TRUE(w.Fill(ctx, 1, "p", "a", "t", read->front().token, std::vector<TimedValue>{{now, "1"}}));
    } else {
      EXPECT_EQ(read->front().state, ReadState::kHit);
      EXPECT_THAT(read->front().window, ElementsAre(TimedValue{now, "1"}));
    }
  }
  built.release();
}

}  // namespace
}  // namespace morvath::app::windows
