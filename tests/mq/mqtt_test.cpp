// MQTT transport against the local Mosquitto (scripts/servers/mosquitto.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/init/mq/mq.h"
#include "tests/mq/collector.h"
#include "tests/support/stack_env.h"

namespace morvath::mq {
namespace {

using stack::StackPort;
using testing::Collector;
using ::testing::ElementsAre;

config::MQTT Broker() {
  config::MQTT c;
  c.Host = "127.0.0.1";
  c.Port = StackPort("MORVATH_MQTT_PORT", 1884);
  return c;
}

config::MQTT AuthBroker(std::string user, std::string password) {
  config::MQTT c = Broker();
  c.Port = StackPort("MORVATH_MQTT_AUTH_PORT", 1885);
  c.Username = std::move(user);
  c.Password = std::move(password);
  return c;
}

// A topic root of this process, so that tests running at once do not see each other.
std::string Root() { return "t" + std::to_string(getpid()); }

Built<std::shared_ptr<MQ>> Connect(const config::MQTT& c) {
  auto built = NewMQ(config::MQ{}, c, config::RabbitMQ{}, nullptr);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
  if (!built) return {};
  return *built;
}

TEST(MqttServer, DeliversTopicPartsCutAtTheLimit) {
  auto mq = Connect(Broker());
  ASSERT_TRUE(mq.component);
  Collector three, all, none;
  Context ctx;
  ASSERT_TRUE(mq.component->Consume(ctx, {Root(), "#"}, 3, three.AsHandler()));
  ASSERT_TRUE(mq.component->Consume(ctx, {Root(), "x", "#"}, -1, all.AsHandler()));
  ASSERT_TRUE(mq.component->Consume(ctx, {Root(), "z"}, 0, none.AsHandler()));

  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "p", "n"}, "one"));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "p", "n", "a", "b"}, "two"));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root()}, std::string("three\0bin", 9)));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "x", "y", "z"}, "four"));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "z"}, "five"));

  auto got = three.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  // Handlers run as separate work items, so arrival order is not promised.
  std::map<std::string, testing::Received> by_payload;
  for (auto& r : got) by_payload[r.payload] = r;
  ASSERT_EQ(by_payload.size(), 5u);
  EXPECT_EQ(by_payload["one"].topic, Root() + "/p/n");
  EXPECT_THAT(by_payload["one"].parts, ElementsAre(Root(), "p", "n"));
  EXPECT_THAT(by_payload["two"].parts, ElementsAre(Root(), "p", "n/a/b"));
  EXPECT_THAT(by_payload[std::string("three\0bin", 9)].parts, ElementsAre(Root()));
  EXPECT_THAT(by_payload["four"].parts, ElementsAre(Root(), "x", "y/z"));

  auto every = all.WaitFor(1);
  ASSERT_EQ(every.size(), 1u);
  EXPECT_THAT(every[0].parts, ElementsAre(Root(), "x", "y", "z"));
  auto empty = none.WaitFor(1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].topic, Root() + "/z");
  EXPECT_TRUE(empty[0].parts.empty());
  mq.release();
}

TEST(MqttServer, PlusIsTheSingleLevelWildcard) {
  auto mq = Connect(Broker());
  ASSERT_TRUE(mq.component);
  Collector c;
  ASSERT_TRUE(mq.component->Consume(Context(), {Root(), "+"}, -1, c.AsHandler()));
  ASSERT_TRUE(mq.component->Publish(Context(), {Root(), "deep", "er"}, "skip"));
  ASSERT_TRUE(mq.component->Publish(Context(), {Root(), "one"}, "hit"));
  ASSERT_TRUE(c.WaitForPayload("hit"));
  mq.release();
  auto got = c.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].parts, ElementsAre(Root(), "one"));
}

TEST(MqttServer, UnSubscriptionStopsDeliveries) {
  auto mq = Connect(Broker());
  ASSERT_TRUE(mq.component);
  Collector gone, marker;
  Context ctx;
  ASSERT_TRUE(mq.component->Consume(ctx, {Root(), "u", "#"}, 3, gone.AsHandler()));
  ASSERT_TRUE(mq.component->Consume(ctx, {Root(), "m"}, 3, marker.AsHandler()));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "u", "a"}, "before"));
  ASSERT_TRUE(gone.WaitForPayload("before"));

  ASSERT_TRUE(mq.component->UnSubscription(ctx, {Root(), "u", "#"}));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "u", "a"}, "after"));
  ASSERT_TRUE(mq.component->Publish(ctx, {Root(), "m"}, "marker"));
  // The broker keeps a connection's messages in order: once the marker is in, "after"
  // would have been too; release lets every started handler finish.
  ASSERT_TRUE(marker.WaitForPayload("marker"));
  mq.release();
  auto got = gone.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "before");
}

TEST(MqttServer, CredentialsAreSentOnlyWithAUserName) {
  // The user name and password hold ":", "@", "/" and "#".
  {
    auto mq = Connect(AuthBroker("mq user", "p:a@s/s#1"));
    ASSERT_TRUE(mq.component);
    Collector c;
    ASSERT_TRUE(mq.component->Consume(Context(), {Root(), "auth"}, 3, c.AsHandler()));
    ASSERT_TRUE(mq.component->Publish(Context(), {Root(), "auth"}, "ok"));
    EXPECT_TRUE(c.WaitForPayload("ok"));
    mq.release();
  }
  struct Case {
    config::MQTT cfg;
    bool connects;
  };
  const std::vector<Case> cases = {
      {AuthBroker("mq user", "wrong"), false},
      {AuthBroker("", "p:a@s/s#1"), false},  // no user name: the password is not sent either
      {[] {
         auto c = Broker();
         c.Password = "ignored";
         return c;
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto built = NewMQ(config::MQ{}, c.cfg, config::RabbitMQ{}, nullptr);
    EXPECT_EQ(built.has_value(), c.connects) << c.cfg.Port << " user=" << c.cfg.Username;
    if (built) {
      built->release();
    } else if (!c.connects) {
      EXPECT_THAT(built.error().Text(), ::testing::HasSubstr("not authorised"));
    }
  }
}

TEST(MqttServer, UnreachableBrokerFailsTheFirstConnect) {
  config::MQTT c = Broker();
  c.Port = 1;  // nothing listens on port 1
  auto built = NewMQ(config::MQ{}, c, config::RabbitMQ{}, nullptr);
  ASSERT_FALSE(built.has_value());
  EXPECT_FALSE(built.error().Text().empty());
}

TEST(MqttServer, ReleaseIsIdempotentAndLaterCallsFail) {
  auto mq = Connect(Broker());
  ASSERT_TRUE(mq.component);
  mq.release();
  mq.release();
  EXPECT_FALSE(mq.component->Publish(Context(), {Root(), "late"}, "x").has_value());
}

}  // namespace
}  // namespace morvath::mq
