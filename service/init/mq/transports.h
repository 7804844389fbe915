// The two transports behind NewMQ; internal to the mq library (tests may use them).
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/init/mq/mq.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::mq {

// Connects a new transport client of type `T` with `target`; a failed connect releases
// what the client set up. The release function releases it once.
template <class T, class Target>
Result<Built<std::shared_ptr<MQ>>> ConnectTransport(const Target& target) {
  auto client = std::make_shared<T>();
  if (auto st = client->Connect(target); !st) {
    client->Release();
    return Fail(st.error());
  }
  ReleaseFunc release = Once([client] { client->Release(); });
  return Built<std::shared_ptr<MQ>>{client, std::move(release)};
}

// MQTT 3.1.1 over libmosquitto. See mqtt.cpp for the client options.
Result<Built<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& cfg);

// AMQP 0-9-1 over rabbitmq-c, connecting to `url` (amqp://user:password@host:port/vhost,
// parts percent-encoded). See rabbit.cpp for the threading model.
Result<Built<std::shared_ptr<MQ>>> NewRabbit(const std::string& url);

}  // namespace morvath::mq
