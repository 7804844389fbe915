#include "service/config/config.h"

#include <fmt/format.h>

namespace morvath::config {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", PercentEncode(Username), PercentEncode(Password), Host, Port,
                     PercentEncode(VHost));
}

}  // namespace morvath::config
