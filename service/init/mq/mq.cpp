#include "service/init/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "service/init/mq/transports.h"
#include "service/util/textx/textx.h"

namespace morvath::mq {

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  std::size_t start = 0;
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    std::size_t at = sep.empty() ? std::string_view::npos : s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsRabbit(std::string_view mqType) { return textx::EqualFold(mqType, "rabbit"); }

Result<Built<std::shared_ptr<MQ>>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                         const config::RabbitMQ& rabbitCfg, std::shared_ptr<metrics::Metrics> metrics) {
  if (IsRabbit(cfg.MQType)) return NewRabbit(rabbitCfg.DNS(), RabbitOptions{.metrics = std::move(metrics)});
  return NewMQTT(mqttCfg, std::move(metrics));
}

}  // namespace morvath::mq
