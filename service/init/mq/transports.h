// The two transports behind NewMQ; internal to the mq library (tests may use them).
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/init/mq/mq.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::mq {

// MQTT 3.1.1 over libmosquitto. See mqtt.cpp for the client options.
Result<Built<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& cfg);

// AMQP 0-9-1 over rabbitmq-c, connecting to `url` (amqp://user:password@host:port/vhost,
// parts percent-encoded). See rabbit.cpp for the threading model.
Result<Built<std::shared_ptr<MQ>>> NewRabbit(const std::string& url);

}  // namespace morvath::mq
