// The window store's settings (windows.*) as a configuration file gives them: the store
// chosen, the fleet keys with their defaults, every refusal's exact text, and the printed
// configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/app/config/config.h"
#include "internal/app/windows/assemble.h"

namespace morvath::app::windows {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Loads `yaml` from a file of its own.
config::Loaded LoadYaml(const std::string& yaml) {
  char tmpl[] = "/tmp/morvath-windows-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/c.yaml";
  std::ofstream(path) << yaml;
  auto loaded = config::Load({path});
  std::filesystem::remove_all(tmpl);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
  return loaded ? *loaded : config::Loaded{};
}

struct Good {
  std::string name;
  std::string yaml;  // the windows section
  bool fleet;
  std::string prefix = "morvath:";
  std::optional<std::string> redis_addr{};  // the first address of windows.redis
  std::optional<TimeUnit> unit{};
  int64_t claim_ms = 10000;
  int64_t heartbeat_ms = 1000;
  int64_t ttl_s = 86400;
  std::string group = "morvath";
  std::string warning{};
};
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class GoodSettings : public ::testing::TestWithParam<Good> {};

TEST_P(GoodSettings, AreReadWithTheirDefaults) {
  const Good& c = GetParam();
  const config::Config cfg = LoadYaml("redis:\n  addrs: [\"127.0.0.1:6390\"]\n" + c.yaml).config;
  auto fleet = FleetMode(cfg.Windows);
  ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
  EXPECT_EQ(*fleet, c.fleet);
  if (!c.fleet) return;
  auto s = ReadFleetSettings(cfg.Windows);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->prefix, c.prefix);
  ASSERT_EQ(s->redis.has_value(), c.redis_addr.has_value());
  if (c.redis_addr) {
    EXPECT_EQ(s->redis->Addrs.at(0), *c.redis_addr);
  }
  EXPECT_EQ(s->time_unit, c.unit);
  EXPECT_EQ(s->claim.count(), c.claim_ms);
  EXPECT_EQ(s->heartbeat.count(), c.heartbeat_ms);
  EXPECT_EQ(s->ttl.count(), c.ttl_s);
  EXPECT_EQ(s->group, c.group);
  EXPECT_EQ(s->warning, c.warning);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GoodSettings,
    ::testing::Values(
        Good{.name = "NoSection", .yaml = "", .fleet = false},
        Good{.name = "MemoryKeepsFleetKeysUnread", .yaml = "windows:\n  store: memory\n  ttl: -5\n", .fleet = false},
        Good{.name = "EmptyStore", .yaml = "windows:\n  store: \"\"\n  max: 10\n", .fleet = false},
        Good{.name = "RedisDefaults", .yaml = "windows:\n  store: Redis\n", .fleet = true},
        Good{.name = "EveryKey",
             .yaml = "windows:\n  store: redis\n  prefix: \"plant7:\"\n  timeunit: MS\n  claimms: 2500\n"
                     "  heartbeatms: 200\n  ttl: 3600\n  group: g1\n"
                     "  redis:\n    type: cluster\n    addrs: [\"10.0.0.9:7001\", \"10.0.0.9:7002\"]\n",
             .fleet = true,
             .prefix = "plant7:",
             .redis_addr = "10.0.0.9:7001",
             .unit = TimeUnit::kMillis,
             .claim_ms = 2500,
             .heartbeat_ms = 200,
             .ttl_s = 3600,
             .group = "g1"},
        Good{.name = "TtlZeroOnADedicatedRedis",
             .yaml = "windows:\n  store: redis\n  ttl: 0\n  redis:\n    addrs: [\"10.0.0.9:6379\"]\n",
             .fleet = true,
             .redis_addr = "10.0.0.9:6379",
             .ttl_s = 0},
        Good{.name = "MaxWarnsInFleetMode",
             .yaml = "windows:\n  store: redis\n  max: 5000\n",
             .fleet = true,
             .warning = "windows.max (5000) applies to memory mode only; fleet windows are bounded by windows.ttl "
                        "and the Redis server's maxmemory"}),
    [](const auto& info) { return info.param.name; });

struct Bad {
  std::string name;
  std::string yaml;
  std::string error;
};
void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class BadSettings : public ::testing::TestWithParam<Bad> {};

TEST_P(BadSettings, AreRefusedWithTheKeyAndTheValue) {
  const Bad& c = GetParam();
  const config::Config cfg = LoadYaml(c.yaml).config;
  auto fleet = FleetMode(cfg.Windows);
  Error error;
  if (!fleet) {
    error = fleet.error();
  } else {
    ASSERT_TRUE(*fleet);
    auto s = ReadFleetSettings(cfg.Windows);
    ASSERT_FALSE(s.has_value());
    error = s.error();
    // The parts are never built from refused settings.
    auto parts = NewFleetParts(cfg.Windows, nullptr, false);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().Text(), c.error);
  }
  EXPECT_EQ(error.Text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, BadSettings,
    ::testing::Values(
        Bad{"UnknownStore", "windows:\n  store: valkey\n",
            R"(windows.store: unknown store "valkey" (use memory or redis, or leave it out))"},
        Bad{"UnknownTimeUnit", "windows:\n  store: redis\n  timeunit: minutes\n",
            R"(windows.timeunit: unknown unit "minutes" (use s, ms, us or ns, or leave it out))"},
        Bad{"ClaimZero", "windows:\n  store: redis\n  claimms: 0\n",
            "windows.claimms: must be a positive number of milliseconds, not 0"},
        Bad{"HeartbeatNegative", "windows:\n  store: redis\n  heartbeatms: -5\n",
            "windows.heartbeatms: must be a positive number of milliseconds, not -5"},
        Bad{"TtlNegative", "windows:\n  store: redis\n  ttl: -1\n",
            "windows.ttl: must be 0 or a positive number of seconds, not -1"},
        Bad{"TtlZeroOnTheSharedRedis", "windows:\n  store: redis\n  ttl: 0\n",
            "windows.ttl: 0 (windows that never expire) is refused while the windows share the service's Redis: "
            "nothing that must stay there may be evicted, so only keys with an expiry can make room; set a ttl in "
            "seconds, or give the windows a Redis of their own (windows.redis)"},
        Bad{"RedisWithoutAddresses", "windows:\n  store: redis\n  redis:\n    password: pw\n",
            "windows.redis.addrs: empty (name the windows' own Redis, or leave windows.redis out to use the "
            "service's)"}),
    [](const auto& info) { return info.param.name; });

TEST(WindowsPrinted, FleetKeysAppearOnlyWhenSetAndThePasswordIsMasked) {
  config::Loaded plain = LoadYaml("windows:\n  max: 7\n");
  auto text = config::ConfigJSON(plain.config, plain.effective);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"Windows\": {\n  \"Max\": 7\n }"));

  config::Loaded fleet = LoadYaml(
      "windows:\n  store: redis\n  ttl: 0\n  redis:\n    addrs: [\"10.0.0.9:6379\"]\n    password: windows-pw\n");
  text = config::ConfigJSON(fleet.config, fleet.effective);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, Not(HasSubstr("windows-pw")));
  EXPECT_THAT(*text, HasSubstr("\"Windows\": {\n  \"Max\": 0,\n  \"Store\": \"redis\",\n  \"Redis\": {\n   \"Type\": "
                               "\"\",\n   \"Addrs\": [\n    \"10.0.0.9:6379\"\n   ],\n   \"Password\": \"******\","));
  EXPECT_THAT(*text, HasSubstr("\"TTL\": 0\n }"));
}

}  // namespace
}  // namespace morvath::app::windows
