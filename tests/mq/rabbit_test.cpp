// AMQP transport against the local RabbitMQ (scripts/servers/rabbitmq.sh), which has the
// user "mq:us@er/1" (password "p@s:s/w%rd#") and the virtual hosts "prod" and "team/a".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/init/mq/mq.h"
#include "tests/mq/collector.h"
#include "tests/support/stack_env.h"

namespace morvath::mq {
namespace {

using stack::StackPort;
using testing::Collector;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes only the virtual host as an argument, because that is the one setting most tests vary; a
// test that needs other credentials or another port changes the returned copy.
config::RabbitMQ Server(std::string vhost = "") {
  config::RabbitMQ c;
  c.Host = "127.0.0.1";
  c.Port = StackPort("MORVATH_RABBIT_PORT", 5673);
  c.Username = "guest";
  c.Password = "guest";
  c.VHost = std::move(vhost);
  return c;
}

config::MQ Rabbit() { return config::MQ{.MQType = "rabbit", .TopicPrefix = ""}; }

// Names of this process, so that tests running at once do not share queues.
std::string Name(std::string_view what) {
  // The result depends only on `what`, the process and the running test, so Name("q") called twice
  // in one test gives the same queue. The current test info is null outside a running test, so
  // call this from a test body only.
  return fmt::format("morvath-test-{}-{}-{}", what, getpid(),
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Consume needs both values. They are stored as std::string, and the required-values test below
// shows that a value of another type counts as absent.
Context Ctx(const std::string& exchange, const std::string& queue) {
  return Context().WithValue("exchange", exchange).WithValue("queue", queue);
}

// Returns an empty Built on failure, after recording the error text. EXPECT is used because the
// ASSERT macros can only return from a void function, so each caller has to assert on `component`
// before going on.
Built<std::shared_ptr<MQ>> Connect(const config::RabbitMQ& c) {
  auto built = NewMQ(Rabbit(), config::MQTT{}, c, nullptr);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
  if (!built) return {};
  return *built;
}

TEST(RabbitServer, DeliversRoutingKeyPartsInOrderOneAtATime) {
  auto mq = Connect(Server());
  ASSERT_TRUE(mq.component);
  const std::string exchange = Name("ex");
  std::atomic<int> running{0};
  // Counts the handler calls that began while another was still inside. `running` is 0 on entry
  // when calls come one at a time; a second concurrent call would read 1 and be counted here.
  std::atomic<int> overlap{0};
  Collector c;
  auto record = c.AsHandler();
  Handler handler = [&](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
    if (running.fetch_add(1) != 0) overlap.fetch_add(1);
    // Holds the handler open for a moment, so that a transport calling it from two threads would
    // be likely to overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    record(topic, parts, payload);
    running.fetch_sub(1);
  };
  // The limit of 3 caps the parts passed to the handler: "data.p1.n1.x.y" arrives as "data", "p1"
  // and "n1.x.y", with the rest left uncut in the last part.
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q")), {"data", "#"}, 3, handler));

  // Publish needs only the exchange.
  Context publish_ctx = Context().WithValue("exchange", exchange);
  ASSERT_TRUE(mq.component->Publish(publish_ctx, {"data", "p1", "n1"}, "first"));
  ASSERT_TRUE(mq.component->Publish(publish_ctx, {"data", "p1", "n1", "x", "y"}, "second"));
  constexpr int kMore = 40;
  for (int i = 0; i < kMore; ++i) {
    ASSERT_TRUE(mq.component->Publish(publish_ctx, {"data", "p", std::to_string(i)}, std::to_string(i)));
  }
  auto got = c.WaitFor(2 + kMore);
  // Must be an ASSERT: the checks below index up to got[41], which exists only if all 42 messages
  // came in.
  ASSERT_EQ(got.size(), 2u + kMore);
  EXPECT_EQ(got[0].topic, "data.p1.n1");
  EXPECT_THAT(got[0].parts, ElementsAre("data", "p1", "n1"));
  EXPECT_EQ(got[0].payload, "first");
  EXPECT_EQ(got[1].topic, "data.p1.n1.x.y");
  EXPECT_THAT(got[1].parts, ElementsAre("data", "p1", "n1.x.y"));
  // The first two messages take indexes 0 and 1, so payload "0" is expected at got[2] and "39" at
  // got[41]. A swapped pair anywhere would fail here.
  for (int i = 0; i < kMore; ++i) EXPECT_EQ(got[2 + i].payload, std::to_string(i));
  EXPECT_EQ(overlap.load(), 0);
  mq.release();
}

TEST(RabbitServer, ContextValuesAreRequiredAndNothingIsDeclaredWithoutThem) {
  auto mq = Connect(Server());
  ASSERT_TRUE(mq.component);
  const std::string exchange = Name("ex");
  Collector c;
  struct Case {
    Context ctx;
    std::string want;
  };
  // The empty context expects the queue error, which pins the order of the checks: queue first,
  // then exchange. The rows with 42 and 7 show that a value of the wrong type is reported like a
  // missing one.
  const std::vector<Case> cases = {
      {Context(), "context queue not found"},
      {Context().WithValue("exchange", exchange), "context queue not found"},
      {Context().WithValue("queue", Name("q")), "context exchange not found"},
      {Context().WithValue("queue", Name("q")).WithValue("exchange", 42), "context exchange not found"},
      {Context().WithValue("queue", 7).WithValue("exchange", exchange), "context queue not found"},
  };
  for (const auto& tc : cases) {
    auto st = mq.component->Consume(tc.ctx, {"data", "#"}, 3, c.AsHandler());
    ASSERT_FALSE(st.has_value()) << tc.want;
    EXPECT_EQ(st.error().Text(), tc.want);
  }
  auto st = mq.component->Publish(Context().WithValue("queue", Name("q")), {"data", "x"}, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context exchange not found");
  // The failed Consume calls did not declare the exchange: publishing to it is refused.
  st = mq.component->Publish(Context().WithValue("exchange", exchange), {"data", "x"}, "x");
  ASSERT_FALSE(st.has_value());
  // 404 is the AMQP reply code for something not found. The server closes the channel along with
  // it, so the steps below also show that a closed channel does not stop later calls.
  EXPECT_THAT(st.error().Text(), HasSubstr("404"));
  // The connection is still usable afterwards.
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q")), {"data", "#"}, 3, c.AsHandler()));
  ASSERT_TRUE(mq.component->Publish(Context().WithValue("exchange", exchange), {"data", "y"}, "y"));
  EXPECT_TRUE(c.WaitForPayload("y"));
  mq.release();
}

TEST(RabbitServer, BindingKeyIsJoinedLiterally) {
  auto mq = Connect(Server());
  ASSERT_TRUE(mq.component);
  const std::string exchange = Name("ex");
  Collector c;
  // "+" is a wildcard in MQTT but an ordinary word in an AMQP topic key, where the wildcards are
  // "*" and "#". The binding "data.+" therefore matches the routing key "data.+" alone.
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q")), {"data", "+"}, -1, c.AsHandler()));
  Context pub = Context().WithValue("exchange", exchange);
  // Published before the matching message on purpose: if the broker did route it, it would come
  // first and the payload check on got[0] would fail.
  ASSERT_TRUE(mq.component->Publish(pub, {"data", "word"}, "not routed"));
  ASSERT_TRUE(mq.component->Publish(pub, {"data", "+"}, "routed"));
  auto got = c.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "routed");
  EXPECT_THAT(got[0].parts, ElementsAre("data", "+"));
  mq.release();
}

TEST(RabbitServer, UnSubscriptionCancelsTheConsumerOnItsChannel) {
  auto mq = Connect(Server());
  ASSERT_TRUE(mq.component);
  const std::string exchange = Name("ex");
  // One collector per consumer, so the test can tell that cancelling the first leaves the second
  // running.
  Collector gone, kept;
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q1")), {"u", "#"}, 3, gone.AsHandler()));
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q2")), {"k", "#"}, 3, kept.AsHandler()));
  Context pub = Context().WithValue("exchange", exchange);
  ASSERT_TRUE(mq.component->Publish(pub, {"u", "a"}, "before"));
  // Proves that the first consumer was receiving before it is cancelled; otherwise its later
  // silence would show nothing.
  ASSERT_TRUE(gone.WaitForPayload("before"));

  // The context is empty here: the consumer is found by its topic parts, without exchange or
  // queue.
  ASSERT_TRUE(mq.component->UnSubscription(Context(), {"u", "#"}));
  EXPECT_FALSE(mq.component->UnSubscription(Context(), {"u", "#"}).has_value());  // no such consumer any more
  ASSERT_TRUE(mq.component->Publish(pub, {"u", "a"}, "after"));
  ASSERT_TRUE(mq.component->Publish(pub, {"k", "a"}, "kept"));
  // Shows that the other consumer survived the cancel, and gives the earlier "after" message time
  // to turn up where it should not.
  ASSERT_TRUE(kept.WaitForPayload("kept"));
  mq.release();
  // Taken last, after the release, so an "after" delivered at any point up to here would show as a
  // second entry.
  auto got = gone.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "before");
}

TEST(RabbitServer, DeclarationConflictIsReturned) {
  auto mq = Connect(Server());
  ASSERT_TRUE(mq.component);
  const std::string exchange = Name("ex");
  Collector c;
  ASSERT_TRUE(mq.component->Consume(Ctx(exchange, Name("q")), {"a"}, 3, c.AsHandler()));
  // "amq.direct" exists as a direct exchange: declaring it as a topic exchange is refused.
  auto st = mq.component->Consume(Ctx("amq.direct", Name("q2")), {"a"}, 3, c.AsHandler());
  ASSERT_FALSE(st.has_value());
  // 406 is the AMQP reply code for a failed precondition, here an exchange redeclared with another
  // type.
  EXPECT_THAT(st.error().Text(), HasSubstr("406"));
  // Later operations still work.
  ASSERT_TRUE(mq.component->Publish(Context().WithValue("exchange", exchange), {"a"}, "still"));
  EXPECT_TRUE(c.WaitForPayload("still"));
  mq.release();
}

TEST(RabbitServer, VirtualHostsAndCredentialsWithReservedCharacters) {
  struct Case {
    std::string user, password, vhost;
    bool connects;
  };
  // The characters ":", "@", "/", "%" and "#" have a meaning of their own in an AMQP URI, so these
  // rows connect only if they reach the server as part of the name or password. The rows with a
  // missing host and a wrong password make sure that a refusal is noticed too.
  const std::vector<Case> cases = {
      {"guest", "guest", "", true},        // empty: the default virtual host "/"
      {"guest", "guest", "prod", true},    //
      {"guest", "guest", "team/a", true},  // "/" inside the name
      {"guest", "guest", "missing", false},
      {"mq:us@er/1", "p@s:s/w%rd#", "team/a", true},
      {"mq:us@er/1", "p@s:s/w%rd#", "", true},
      {"mq:us@er/1", "wrong", "", false},
  };
  for (const auto& tc : cases) {
    config::RabbitMQ cfg = Server(tc.vhost);
    cfg.Username = tc.user;
    cfg.Password = tc.password;
    auto built = NewMQ(Rabbit(), config::MQTT{}, cfg, nullptr);
    ASSERT_EQ(built.has_value(), tc.connects)
        << tc.user << " vhost=" << tc.vhost << ": " << (built ? "" : built.error().Text());
    // A row that was expected to fail ends here, as there is no component to use or release.
    if (!built) continue;
    // A round trip proves the session works in that virtual host.
    Collector c;
    // The names repeat from row to row. Each virtual host has its own exchanges and queues, and
    // rows that share a host declare the same ones again.
    const std::string exchange = Name("ex");
    ASSERT_TRUE(built->component->Consume(Ctx(exchange, Name("q")), {"v"}, 3, c.AsHandler()));
    ASSERT_TRUE(built->component->Publish(Context().WithValue("exchange", exchange), {"v"}, tc.vhost));
    EXPECT_TRUE(c.WaitForPayload(tc.vhost)) << tc.vhost;
    built->release();
  }
}

TEST(MqType, ChoosesTheTransportByUpperCasedName) {
  // Each transport's config points at its real server and the other one's at a port
  // where nothing listens, so only the chosen transport can connect.
  config::MQTT mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = StackPort("MORVATH_MQTT_PORT", 1884);
  config::MQTT dead_mqtt = mqtt;
  // Only the port differs from the working settings, so a connection through the wrong transport
  // fails for that reason alone.
  dead_mqtt.Port = 1;
  config::RabbitMQ dead_rabbit = Server();
  dead_rabbit.Port = 1;
  for (const char* type : {"rabbit", "Rabbit", "RABBIT"}) {
    auto built = NewMQ(config::MQ{.MQType = type, .TopicPrefix = ""}, dead_mqtt, Server(), nullptr);
    EXPECT_TRUE(built.has_value()) << type;
    if (built) built->release();
  }
  // The whole name has to match: "RABBITMQ" is not "RABBIT" and so selects MQTT, as other unknown
  // names do.
  for (const char* type : {"", "mqtt", "MQTT", "RABBITMQ"}) {
    auto built = NewMQ(config::MQ{.MQType = type, .TopicPrefix = ""}, mqtt, dead_rabbit, nullptr);
    EXPECT_TRUE(built.has_value()) << type;
    if (built) built->release();
  }
}

TEST(RabbitServer, UnreachableServerFails) {
  config::RabbitMQ cfg = Server();
  cfg.Port = 1;
  auto built = NewMQ(Rabbit(), config::MQTT{}, cfg, nullptr);
  ASSERT_FALSE(built.has_value());
  // The wording depends on how the system refuses the connection, so the test asks only for some
  // text.
  EXPECT_FALSE(built.error().Text().empty());
}

}  // namespace
}  // namespace morvath::mq
