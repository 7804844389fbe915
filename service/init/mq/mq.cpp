/*
 * Chooses between the two transports and holds what they share. NewMQ hands the matching
 * configuration section and the metrics to one transport's builder and returns its result
 * unchanged. The MQ methods here are fallbacks that a transport inherits unless it overrides them;
 * ConsumeAcked is built on the transport's own Consume. SplitN and Join convert between topic text
 * and parts.
 */
#include "service/init/mq/mq.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>

#include <algorithm>
#include <cctype>

#include "service/init/mq/transports.h"
#include "service/util/textx/textx.h"

namespace morvath::mq {

namespace {
// Abseil's own string_view (this Abseil build does not alias std::string_view).
absl::string_view Absl(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  // Abseil cuts at every byte for an empty separator; here it means "no cut".
  if (sep.empty() || n == 1) return {std::string(s)};
  if (n < 0) return absl::StrSplit(Absl(s), Absl(sep));
  // MaxSplits counts cuts, not parts, hence n - 1: "a/b/c" with n = 2 is cut once, into "a" and
  // "b/c".
  return absl::StrSplit(Absl(s), absl::MaxSplits(Absl(sep), n - 1));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return absl::StrJoin(parts, Absl(sep));
}

Status MQ::ConsumeAcked(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                        std::size_t /*prefetch*/, AckedHandler handler) {
  // The Ack passed on is empty, and calling an empty move_only_function is undefined, so a handler
  // must test it first.
  return Consume(ctx, topicParams, splitN,
                 [handler = std::move(handler)](const std::string& topic, const std::vector<std::string>& parts,
                                                std::string_view payload) { handler(topic, parts, payload, Ack()); });
}

Status MQ::SetDeliveries(const Context&, bool) { return Fail("mq: this transport cannot stop its deliveries"); }

void MQ::SetLossListener(std::function<void(const std::string&)>) {}

std::optional<LinkTls> MQ::Tls() const { return std::nullopt; }

bool IsRabbit(std::string_view mqType) { return textx::EqualFold(mqType, "rabbit"); }

Result<Built<std::shared_ptr<MQ>>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                         const config::RabbitMQ& rabbitCfg, std::shared_ptr<metrics::Metrics> metrics) {
  if (IsRabbit(cfg.MQType)) {
    return NewRabbit(rabbitCfg.DNS(), RabbitOptions{.metrics = std::move(metrics), .tls = rabbitCfg.TLS});
  }
  // A misspelt type such as "rabbitmq" also ends up here, without an error.
  return NewMQTT(mqttCfg, MqttOptions{.metrics = std::move(metrics), .reconnect = mqttCfg.Reconnect});
}

}  // namespace morvath::mq
