// The two transports behind NewMQ; internal to the mq library (tests may use them).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "service/config/config.h"
#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::mq {

// Connects a new transport client of type `T`, built from `args`, with `target`; a failed
// connect releases what the client set up. The release function releases it once.
template <class T, class Target, class... Args>
Result<Built<std::shared_ptr<MQ>>> ConnectTransport(const Target& target, Args&&... args) {
  auto client = std::make_shared<T>(std::forward<Args>(args)...);
  if (auto st = client->Connect(target); !st) {
    client->Release();
    return Fail(st.error());
  }
  ReleaseFunc release = Once([client] { client->Release(); });
  return Built<std::shared_ptr<MQ>>{client, std::move(release)};
}

// The private instance a transport counts into when it was given none.
inline std::shared_ptr<metrics::Metrics> OrPrivate(std::shared_ptr<metrics::Metrics> m) {
  return m ? std::move(m) : std::make_shared<metrics::Metrics>();
}

// What the MQTT transport does on a lost connection, and how it waits before dialling again.
struct MqttOptions {
  std::shared_ptr<metrics::Metrics> metrics;  // null: a private instance
  // False: a lost connection ends the process. True: the loss is reported and the broker is
  // dialled again until it answers (see mqtt.cpp).
  bool reconnect = false;
  std::chrono::milliseconds retry_initial{1000};  // with `reconnect`: the first wait; positive
  std::chrono::milliseconds retry_max{30000};     // waits double up to this; positive
};

// MQTT 3.1.1 over libmosquitto. See mqtt.cpp for the client options.
Result<Built<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& cfg, MqttOptions options);

// How the AMQP transport waits and retries; the defaults are the ones the service uses.
// Zero and out-of-range values:
//   retry_initial, connect_timeout, handshake_timeout: 0 or less is the default below
//   retry_max: 0 or less is the default below; less than retry_initial is retry_initial
//   metrics: null counts into a private instance nobody reads
struct RabbitOptions {
  std::shared_ptr<metrics::Metrics> metrics;
  std::chrono::milliseconds retry_initial{1000};       // first back-off wait
  std::chrono::milliseconds retry_max{30000};          // back-off waits double up to this
  std::chrono::milliseconds connect_timeout{30000};    // TCP connect
  std::chrono::milliseconds handshake_timeout{30000};  // AMQP handshake and login
  std::optional<config::TLS> tls;                      // enabled: the link runs TLS (rabbit_dial.h)
};

// AMQP 0-9-1 over rabbitmq-c, connecting to `url` (amqp://user:password@host:port/vhost,
// parts percent-encoded). See rabbit.cpp for the threading model and the recovery.
Result<Built<std::shared_ptr<MQ>>> NewRabbit(const std::string& url, RabbitOptions options);

}  // namespace morvath::mq
