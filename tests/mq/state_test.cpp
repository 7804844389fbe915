// Subscription state (Subscribed(), the state listener, broker_connected) of both
// transports against the local Mosquitto and RabbitMQ, and the recovery of a consumer that
// the RabbitMQ server cancels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "tests/mq/collector.h"
#include "tests/mq/state_log.h"
#include "tests/support/stack_env.h"

namespace morvath::mq {
namespace {

using stack::StackPort;
using testing::CapturedLog;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StateLog;

// The local stack's RabbitMQ port, taken from the environment variable when it is set and 5673
// otherwise.
int RabbitPort() { return StackPort("MORVATH_RABBIT_PORT", 5673); }

// Builds a broker object name from a label, the process id and the running test's name, so that
// two runs or two tests on one broker do not share a queue or exchange. current_test_info() is
// null outside a running test, so this must be called from a test body, never from a static
// initialiser.
std::string Name(std::string_view what) {
  return fmt::format("morvath-test-{}-{}-{}", what, getpid(),
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// One row of the transport table. NewMQ takes the three configs together, so each row fills the
// one for its own transport and leaves the other empty.
struct Transport {
  std::string name;
  config::MQ mq;
  config::MQTT mqtt;
  config::RabbitMQ rabbit;
  Context ctx;  // for Consume and Publish
  std::vector<std::string> topic;
};

// Calls Name(), so it too works only inside a running test.
std::vector<Transport> Transports() {
  config::MQTT mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = StackPort("MORVATH_MQTT_PORT", 1884);
  config::RabbitMQ rabbit;
  rabbit.Host = "127.0.0.1";
  rabbit.Port = RabbitPort();
  rabbit.Username = "guest";
  rabbit.Password = "guest";
  // The process id in the first topic level keeps the "#" wildcard below it from picking up
  // messages of another run on the same broker.
  const std::string root = "state" + std::to_string(getpid());
  return {
      {"mqtt", config::MQ{}, mqtt, {}, Context(), {root, "#"}},
      {"rabbit",
       config::MQ{.MQType = "rabbit", .TopicPrefix = ""},
       {},
       rabbit,
       Context().WithValue("exchange", Name("ex")).WithValue("queue", Name("q")),
       {root, "#"}},
  };
}

TEST(SubscriptionState, FollowsConsumeUnSubscriptionAndReleaseOnBothTransports) {
  for (const Transport& t : Transports()) {
    SCOPED_TRACE(t.name);
    auto metrics = std::make_shared<metrics::Metrics>();
    auto built = NewMQ(t.mq, t.mqtt, t.rabbit, metrics);
    ASSERT_TRUE(built) << built.error().Text();
    MQ& mq = *built->component;
    // The gauge follows the connection and not the subscription: it is 1 here although
    // Subscribed() still fails.
    EXPECT_EQ(metrics->broker_connected.Value(), 1);
    ASSERT_FALSE(mq.Subscribed());
    EXPECT_EQ(mq.Subscribed().error().Text(), "no subscription");

    StateLog told;
    // Set before the first Consume, so that a report of that first subscription would shift the
    // indexes checked below.
    mq.SetStateListener(told.Listener());
    Collector got;
    ASSERT_TRUE(mq.Consume(t.ctx, t.topic, 3, got.AsHandler()));
    EXPECT_TRUE(mq.Subscribed());  // the first Consume is not told
    ASSERT_TRUE(mq.UnSubscription(t.ctx, t.topic));
    ASSERT_FALSE(mq.Subscribed());
    EXPECT_EQ(mq.Subscribed().error().Text(), "no subscription");
    ASSERT_TRUE(mq.Consume(t.ctx, t.topic, 3, got.AsHandler()));
    EXPECT_TRUE(mq.Subscribed());

    // The two expected changes are the UnSubscription (index 0) and the second Consume (index 1).
    // The exact size also guards the indexing.
    auto changes = told.WaitFor(2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].change.consuming);
    EXPECT_EQ(changes[0].change.reason, "no subscription");
    EXPECT_EQ(changes[0].change.outage.count(), 0);
    EXPECT_TRUE(changes[1].change.consuming);
    EXPECT_EQ(changes[1].change.reason, "");

    // The subscription made again delivers.
    Context publish_ctx = t.ctx;
    ASSERT_TRUE(mq.Publish(publish_ctx, {t.topic[0], "x"}, "again"));
    EXPECT_TRUE(got.WaitForPayload("again"));

    // Released last, as the delivery check needs the connection. The error then turns from "no
    // subscription" to "not connected: ", compared by its prefix because the rest is not fixed
    // here.
    built->release();
    EXPECT_EQ(metrics->broker_connected.Value(), 0);
    ASSERT_FALSE(mq.Subscribed());
    EXPECT_THAT(mq.Subscribed().error().Text(), StartsWith("not connected: "));
    EXPECT_EQ(told.Snapshot().size(), 2u);  // the release is not told
  }
}

TEST(RabbitServerCancel, QueueDeletedBehindTheConsumerIsLoggedToldAndRecovered) {
  CapturedLog log;
  auto metrics = std::make_shared<metrics::Metrics>();
  config::RabbitMQ cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = RabbitPort();
  cfg.Username = "guest";
  cfg.Password = "guest";
  auto built = NewMQ(config::MQ{.MQType = "rabbit", .TopicPrefix = ""}, {}, cfg, metrics);
  ASSERT_TRUE(built) << built.error().Text();
  MQ& mq = *built->component;
  const std::string queue = Name("q");
  Context ctx = Context().WithValue("exchange", Name("ex")).WithValue("queue", queue);
  // With the log sink, each recorded change keeps the log text as it stood when the listener was
  // called. That is what lets log_so_far prove the order of logging and telling.
  StateLog told(log.sink());
  mq.SetStateListener(told.Listener());
  Collector got;
  ASSERT_TRUE(mq.Consume(ctx, {"c", "#"}, 3, got.AsHandler()));
  ASSERT_TRUE(mq.Publish(ctx, {"c", "1"}, "before"));
  // Waiting for this delivery proves that the consumer is running before its queue is taken away.
  ASSERT_TRUE(got.WaitForPayload("before"));

  // Deletes the queue by port and name without going through mq, so the consumer learns of it only
  // from the server. An empty string means success.
  ASSERT_EQ(testing::DeleteQueue(cfg.Port, queue), "");
  auto changes = told.WaitFor(1);
  // At least one, not exactly one: the recovery may already have been told by the time this looks.
  ASSERT_GE(changes.size(), 1u);
  EXPECT_FALSE(changes[0].change.consuming);
  EXPECT_EQ(changes[0].change.reason, "not consuming: queue " + queue + ": consumer cancelled by the server");
  // Logged before the listener heard of it.
  EXPECT_THAT(changes[0].log_so_far,
              HasSubstr("rabbitmq consumer of queue " + queue + " ended: consumer cancelled by the server"));
  EXPECT_THAT(changes[0].log_so_far, HasSubstr("level=error"));

  // The queue is declared, bound and consumed again on the standing connection.
  changes = told.WaitFor(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].change.consuming);
  EXPECT_GT(changes[1].change.outage.count(), 0);
  EXPECT_TRUE(mq.Subscribed());
  EXPECT_EQ(metrics->broker_connected.Value(), 1);  // the connection stood throughout
  ASSERT_TRUE(mq.Publish(ctx, {"c", "2"}, "after"));
  EXPECT_TRUE(got.WaitForPayload("after"));
  built->release();
  // Read after the release, so it covers the whole run: a cancelled consumer must not be treated
  // as a broken connection.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("connection lost")));
}

}  // namespace
}  // namespace morvath::mq
