/*
 * Checks the string helpers behind topic handling and transport choice, which need no broker:
 * cutting a topic into parts, joining parts with a separator, and recognising the AMQP transport
 * by name.
 */
#include <gtest/gtest.h>

#include "service/init/mq/mq.h"

namespace morvath::mq {
namespace {

using Parts = std::vector<std::string>;

struct SplitCase {
  std::string topic;
  // A positive limit is the most parts returned, zero gives none, and a negative one means no
  // limit.
  int n;
  Parts want;
};

TEST(SplitN, CutsAtMostNPartsAndKeepsTheRestWhole) {
  // The limit is not filled up: "a//b/" with 5 gives four parts, two of them empty.
  const std::vector<SplitCase> cases = {
      {"data/p/n", 3, {"data", "p", "n"}},
      {"data/p/n/a/b", 3, {"data", "p", "n/a/b"}},
      {"data", 3, {"data"}},
      {"data/p", 3, {"data", "p"}},
      {"data/p/n", 1, {"data/p/n"}},
      {"data/p/n", 0, {}},
      {"data/p/n/a", -1, {"data", "p", "n", "a"}},
      {"data/p/n/a", -7, {"data", "p", "n", "a"}},
      {"", 3, {""}},
      {"", 0, {}},
      {"a//b/", 5, {"a", "", "b", ""}},
      {"/lead", 2, {"", "lead"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.topic, "/", c.n), c.want) << c.topic << " n=" << c.n;
  }
  EXPECT_EQ(SplitN("data.p.n.x", ".", 3), (Parts{"data", "p", "n.x"}));
  EXPECT_EQ(SplitN("data/p.n", ".", -1), (Parts{"data/p", "n"}));
}

TEST(Join, UsesTheTransportSeparatorWithoutTranslatingWildcards) {
  EXPECT_EQ(Join({"data", "#"}, "/"), "data/#");
  EXPECT_EQ(Join({"data", "#"}, "."), "data.#");
  EXPECT_EQ(Join({"data", "+"}, "."), "data.+");
  EXPECT_EQ(Join({}, "/"), "");
  EXPECT_EQ(Join({"only"}, "/"), "only");
}

TEST(IsRabbit, OnlyRabbitInAnyCaseSelectsAmqp) {
  for (const char* t : {"rabbit", "Rabbit", "RABBIT", "rAbBiT"}) EXPECT_TRUE(IsRabbit(t)) << t;
  // Spaces are not trimmed, so "rabbit " does not match.
  for (const char* t : {"", "mqtt", "MQTT", "RABBITMQ", "rabbit ", " rabbit", "amqp"}) EXPECT_FALSE(IsRabbit(t)) << t;
}

}  // namespace
}  // namespace morvath::mq
