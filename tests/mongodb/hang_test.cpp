// The MongoDB connector over a server that stops answering: a private MongoDB test server
// stopped with SIGSTOP (its connections stay open, nothing is answered), over plain TCP and
// over TLS. An operation waiting on it ends with its context, the connection it abandons is
// never used again, and its waits sleep until their event: nothing else wakes them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "service/init/mongodb/context_stream.h"
#include "service/init/mongodb/mongodb.h"
#include "tests/support/private_mongo.h"

namespace morvath::mongodb {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  return done();
}

Value J(const char* text) { return Value::parse(text); }

using Transport = morvath::testing::PrivateMongo::Transport;

class MongoHangTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mongo_.ready()) << mongo_.Output();
    config::Mongo cfg;
    // A wait that the context does not end fails at the socket time-out (20 s) with the
    // driver's text instead of hanging the test.
    cfg.Addr = mongo_.UriWith("serverSelectionTimeoutMS=20000&socketTimeoutMS=20000");
    cfg.PoolSize = 1;            // every operation takes the same pooled client
    cfg.HeartbeatInterval = 60;  // the monitor sends nothing while the server is stopped
    auto built = NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    client_ = built->component;
    release_ = built->release;
    for (const char* doc : {R"({"id":"a1","model":"m1"})", R"({"id":"a2","model":"m2"})"}) {
      auto saved = SaveOne(Context().WithTimeout(10s), Coll(), J(doc));
      ASSERT_TRUE(saved) << saved.error().Text();
    }
  }
  void TearDown() override {
    mongo_.Resume();
    if (release_) release_();
  }
  Collection Coll() { return client_->Collection("hang", "node"); }

  morvath::testing::PrivateMongo mongo_{GetParam()};
  std::shared_ptr<Client> client_;
  ReleaseFunc release_;
};

TEST_P(MongoHangTest, AnOperationWaitingOnAStoppedServerEndsWithItsContext) {
  struct Case {
    const char* name;
    // FindByID, FindPipeline, or SaveOne of a 12 MB document: more than the socket buffers
    // of a stopped server take, so the write itself waits.
    enum { kFind, kAggregate, kBigInsert } op;
    bool cancel;  // cancelled from another thread, else a 500 ms deadline
  } cases[] = {
      {"find, cancelled", Case::kFind, true},
      {"find, 500 ms deadline", Case::kFind, false},
      {"aggregate, cancelled", Case::kAggregate, true},
      {"aggregate, 500 ms deadline", Case::kAggregate, false},
      {"12 MB insert, cancelled", Case::kBigInsert, true},
  };
  const std::string filler(12 * 1024 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mongo_.Pause();
    auto [cancellable, cancel] = Context().WithCancel();
    const Context ctx = c.cancel ? cancellable.WithTimeout(60s) : Context().WithTimeout(500ms);
    std::optional<Status> result;
    std::thread op([&, ctx] {
      if (c.op == Case::kAggregate) {
        std::vector<Value> docs;
        result = FindPipeline(ctx, Coll(), docs, {J(R"({"$match":{"_id":"a1"}})")});
      } else if (c.op == Case::kBigInsert) {
        auto saved = SaveOne(ctx, Coll(), Value{{"id", "big"}, {"filler", filler}});
        result = saved ? Ok() : Status(Fail(saved.error()));
      } else {
        Value doc;
        result = FindByID(ctx, Coll(), doc, "a1");
      }
    });
    // The request reached the stopped server and waits there unread.
    EXPECT_TRUE(Eventually([&] { return mongo_.Unanswered() >= 1; }));
    if (c.cancel) cancel();
    op.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    const Error want = c.cancel ? CanceledError() : DeadlineExceededError();
    EXPECT_EQ(result->error().Text(), want.Text());
    EXPECT_TRUE(result->error().Is(c.cancel ? ErrorKind::kCanceled : ErrorKind::kDeadlineExceeded));
    EXPECT_GE(mongo_.Unanswered(), 1) << "the server was still stopped";

    // The abandoned request is answered now; the next operation, on the same pooled
    // client, gets its own answer: the abandoned connection was dropped, not reused.
    mongo_.Resume();
    Value doc;
    auto next = FindByID(Context().WithTimeout(15s), Coll(), doc, "a2");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(doc, J(R"({"id":"a2","model":"m2"})"));
  }
}

// Once the client holds no server (the stopped server did not answer a new connection's
// handshake: the driver marks it Unknown), an operation waits for one only while its
// context is live; when the server answers again, the next operation finds it at once.
TEST_P(MongoHangTest, AnOperationWaitingForAServerEndsWithItsContext) {
  mongo_.Pause();
  {
    // Cancelled on the wire; the driver's retry on a fresh connection gets no handshake.
    auto [ctx, cancel] = Context().WithCancel();
    std::optional<Status> result;
    std::thread op([&, ctx = ctx] {
      Value doc;
      result = FindByID(ctx.WithTimeout(60s), Coll(), doc, "a1");
    });
    EXPECT_TRUE(Eventually([&] { return mongo_.Unanswered() >= 1; }));
    cancel();
    op.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(ErrorKind::kCanceled)) << result->error().Text();
  }
  // The driver's own selection would wait serverSelectionTimeoutMS (20 s) and answer
  // "No suitable servers found: ...". With a deadline:
  Value doc;
  auto st = FindByID(Context().WithTimeout(500ms), Coll(), doc, "a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), DeadlineExceededError().Text());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  {
    // With a cancel and no deadline: the operation waits for a server itself.
    auto [ctx, cancel] = Context().WithCancel();
    std::optional<Status> result;
    std::thread op([&, ctx = ctx] {
      Value found;
      result = FindByID(ctx, Coll(), found, "a1");
    });
    EXPECT_TRUE(Eventually([] { return detail::WaitsAsleep() == 1; }));
    cancel();
    op.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().Text(), CanceledError().Text());
    EXPECT_TRUE(result->error().Is(ErrorKind::kCanceled));
  }

  // The monitor's next regular check is a minute away: the pool asks for one at once.
  mongo_.Resume();
  st = FindByID(Context().WithTimeout(15s), Coll(), doc, "a2");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(doc, J(R"({"id":"a2","model":"m2"})"));
}

// Waits with nothing but a cancel to end them (no deadline) sleep until it comes: one on the
// wire (the pool's only client, on a stopped server) and one for that client. Neither wakes
// while nothing happens; each cancel wakes its own and ends it with "context canceled".
TEST_P(MongoHangTest, ACancelAloneWakesAWaitThatHasNoDeadline) {
  mongo_.Pause();
  struct Waiter {
    std::function<void()> cancel;
    std::optional<Status> result;
    std::thread thread;
  };
  auto start = [&](Waiter& w) {
    auto [ctx, cancel] = Context().WithCancel();
    w.cancel = cancel;
    w.thread = std::thread([&w, this, ctx = ctx] {
      Value doc;
      w.result = FindByID(ctx, Coll(), doc, "a1");
    });
  };
  Waiter on_wire, for_client;
  start(on_wire);
  EXPECT_TRUE(Eventually([&] { return mongo_.Unanswered() >= 1 && detail::WaitsAsleep() == 1; }));
  start(for_client);
  EXPECT_TRUE(Eventually([] { return detail::WaitsAsleep() == 2; }));

  for (Waiter* w : {&for_client, &on_wire}) {
    const uint64_t woken = detail::WaitWakeups();
    // Three times the interval on which a wait that looks at its context would wake.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(detail::WaitWakeups(), woken) << "a wait woke with nothing to wake it";
    w->cancel();
    w->thread.join();
    EXPECT_GT(detail::WaitWakeups(), woken);
    ASSERT_TRUE(w->result.has_value());
    ASSERT_FALSE(*w->result);
    EXPECT_EQ(w->result->error().Text(), CanceledError().Text());
    EXPECT_TRUE(w->result->error().Is(ErrorKind::kCanceled));
  }
  EXPECT_GE(mongo_.Unanswered(), 1) << "the server was still stopped";
}

// A context that outlives serverSelectionTimeoutMS: the wait ends when the driver's own
// would, with a server selection error.
TEST_P(MongoHangTest, AWaitForAServerLastsNoLongerThanTheDriversOwn) {
  config::Mongo cfg;
  cfg.Addr = mongo_.UriWith("serverSelectionTimeoutMS=1000&socketTimeoutMS=20000");
  cfg.PoolSize = 1;
  cfg.HeartbeatInterval = 60;
  auto built = NewMongoDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  const Collection coll = built->component->Collection("hang", "node");
  mongo_.Pause();
  {
    // As above: once this is cancelled on the wire, the client holds no server.
    auto [ctx, cancel] = Context().WithCancel();
    std::optional<Status> result;
    std::thread op([&, ctx = ctx] {
      Value doc;
      result = FindByID(ctx.WithTimeout(60s), coll, doc, "a1");
    });
    EXPECT_TRUE(Eventually([&] { return mongo_.Unanswered() >= 1; }));
    cancel();
    op.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
  }
  Value doc;
  auto st = FindByID(Context().WithTimeout(30s), coll, doc, "a1");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("No suitable servers found: `serverSelectionTimeoutMS` expired"))
      << st.error().Text();
  mongo_.Resume();
  built->release();
}

INSTANTIATE_TEST_SUITE_P(Transports, MongoHangTest, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kTls ? std::string("Tls") : std::string("Plain");
                         });

}  // namespace
}  // namespace morvath::mongodb
