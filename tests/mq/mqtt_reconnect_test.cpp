// MQTT with `reconnect`: a lost connection is logged at error level and told to the state
// listener without ending the process; the broker is dialled again, the subscription is made
// again and messages flow. The release ends the loop during an outage at once, and sends that
// race the release all return without touching the released client. The brokers that are
// killed here are private Mosquittos of this test (the shared one stays up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/metrics/metrics.h"
#include "tests/mq/collector.h"
#include "tests/mq/state_log.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/stack_env.h"

namespace morvath::mq {
namespace {

using testing::CapturedLog;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StateLog;

config::MQTT Broker(int port, bool reconnect) {
  config::MQTT c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Reconnect = reconnect;
  return c;
}

// True once `text` is in the captured log (or false after a generous limit).
bool LogShows(CapturedLog& log, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (log.Text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(MqttReconnect, BrokerKilledAndRestartedLossLoggedToldAndTheSubscriptionResumes) {
  CapturedLog log;
  morvath::testing::PrivateMosquitto broker("reconnect");
  ASSERT_TRUE(broker.Up()) << "mosquitto could not be started";
  auto metrics = std::make_shared<metrics::Metrics>();
  auto built = NewMQ(config::MQ{}, Broker(broker.port(), true), config::RabbitMQ{}, metrics);
  ASSERT_TRUE(built) << built.error().Text();
  MQ& mq = *built->component;
  Collector got;
  ASSERT_TRUE(mq.Consume(Context(), {"rc", "#"}, 3, got.AsHandler()));
  StateLog told(log.sink());
  mq.SetStateListener(told.Listener());
  ASSERT_TRUE(mq.Publish(Context(), {"rc", "p", "n"}, "before"));
  ASSERT_TRUE(got.WaitForPayload("before"));

  ASSERT_TRUE(broker.Kill());
  auto changes = told.WaitFor(1);
  ASSERT_EQ(changes.size(), 1u) << log.Text();
  EXPECT_FALSE(changes[0].change.consuming);
  EXPECT_THAT(changes[0].change.reason, StartsWith("not connected: "));
  // Logged at error level before the listener heard of it, and the process goes on.
  std::smatch lost;
  ASSERT_TRUE(std::regex_search(changes[0].log_so_far, lost, std::regex(R"([^\n]*MQTT Lost错误: [^\n]+)")))
      << changes[0].log_so_far;
  EXPECT_THAT(lost[0].str(), HasSubstr("level=error"));
  ASSERT_FALSE(mq.Subscribed());
  EXPECT_THAT(mq.Subscribed().error().Text(), StartsWith("not connected: "));
  EXPECT_EQ(metrics->broker_connected.Value(), 0);
  // Sends fail at once while the connection is down (none waits for an answer that never comes).
  auto down = mq.Publish(Context(), {"rc", "p", "n"}, "while down");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), StartsWith("mqtt: not connected: "));

  // The broker stays down through at least one attempt, which is logged with the next wait.
  ASSERT_TRUE(LogShows(log, "mqtt reconnect failed (next attempt in ")) << log.Text();
  ASSERT_TRUE(broker.Start()) << "mosquitto could not be started again";
  changes = told.WaitFor(2);
  ASSERT_EQ(changes.size(), 2u) << log.Text();
  EXPECT_TRUE(changes[1].change.consuming);
  EXPECT_GT(changes[1].change.outage.count(), 0);
  EXPECT_TRUE(mq.Subscribed());
  EXPECT_EQ(metrics->broker_connected.Value(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("mqtt connected again: subscribing again to 1 filter(s)"));

  // The subscription stands at the new broker: a message sent now arrives.
  ASSERT_TRUE(mq.Publish(Context(), {"rc", "p", "n"}, "after"));
  EXPECT_TRUE(got.WaitForPayload("after"));
  for (const auto& r : got.WaitFor(2)) EXPECT_NE(r.payload, "while down");

  built->release();
  EXPECT_EQ(metrics->broker_connected.Value(), 0);
  EXPECT_EQ(told.Snapshot().size(), 2u);  // the release is not told
}

TEST(MqttReconnect, ReleaseDuringAnOutageEndsTheWaitAtOnceAndIsIdempotent) {
  CapturedLog log;
  morvath::testing::PrivateMosquitto broker("reconnect-release");
  ASSERT_TRUE(broker.Up()) << "mosquitto could not be started";
  // A first wait of an hour: a release that waited it out would never return here.
  auto built =
      NewMQTT(Broker(broker.port(), true), MqttOptions{.reconnect = true, .retry_initial = std::chrono::hours(1)});
  ASSERT_TRUE(built) << built.error().Text();
  MQ& mq = *built->component;
  Collector got;
  ASSERT_TRUE(mq.Consume(Context(), {"rr", "#"}, 3, got.AsHandler()));
  StateLog told(log.sink());
  mq.SetStateListener(told.Listener());
  ASSERT_TRUE(broker.Kill());
  ASSERT_EQ(told.WaitFor(1).size(), 1u) << log.Text();

  auto released = std::async(std::launch::async, [&] { built->release(); });
  ASSERT_EQ(released.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the release waited for the back-off";
  built->release();
  auto after = mq.Publish(Context(), {"rr", "x"}, "late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "mqtt: client disconnected");
  EXPECT_EQ(told.Snapshot().size(), 1u);
}

// Sends from several threads while the client is released: every one returns (the ones that
// lost the race with "mqtt: client disconnected"), none uses the client after it is gone
// (ThreadSanitizer watches the handle), and every send after the release fails at once.
TEST(MqttRelease, SendsRacingTheReleaseAllReturn) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 4;
  for (const bool reconnect : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      auto built =
          NewMQTT(Broker(stack::StackPort("MORVATH_MQTT_PORT", 1884), reconnect), MqttOptions{.reconnect = reconnect});
      ASSERT_TRUE(built) << built.error().Text();
      std::shared_ptr<MQ> mq = built->component;
      std::atomic<int> sent{0};
      std::atomic<int> done{0};
      std::atomic<int> unexpected{0};
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, mq] {
          for (;;) {
            auto st = mq->Publish(Context(), {"race", "release"}, "x");
            if (!st) {
              if (st.error().Text() != "mqtt: client disconnected") unexpected.fetch_add(1);
              break;
            }
            sent.fetch_add(1);
          }
          done.fetch_add(1);
        });
      }
      while (sent.load() < kSenders * 5) std::this_thread::yield();
      built->release();
      for (int i = 0; i < 2000 && done.load() < kSenders; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(done.load(), kSenders) << "a send still waits after the release (reconnect=" << reconnect << ")";
      for (auto& t : senders) t.join();
      EXPECT_EQ(unexpected.load(), 0);
      auto late = mq->Consume(Context(), {"race", "#"}, 3, [](auto&&...) {});
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().Text(), "mqtt: client disconnected");
    }
  }
}

}  // namespace
}  // namespace morvath::mq
