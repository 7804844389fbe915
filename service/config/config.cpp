#include "service/config/config.h"

#include <fmt/format.h>

#include "service/util/textx/textx.h"

namespace morvath::config {

std::string MQTT::DNS() const { return fmt::format("{}://{}:{}", TLSEnabled(TLS) ? "ssl" : "tcp", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", textx::PercentEncode(Username), textx::PercentEncode(Password), Host,
                     Port, textx::PercentEncode(VHost));
}

}  // namespace morvath::config
