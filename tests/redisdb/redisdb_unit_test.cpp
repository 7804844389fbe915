// Parts of the connector that need no server: key slots, argument texts, and the
// constructor's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/slot.h"

namespace morvath::redisdb {
namespace {

using ::testing::HasSubstr;

// The XMODEM variant starts its register at zero, so an empty key leaves 0. The variant that
// starts at 0xFFFF gives 0x29B1 for the same nine digits.
TEST(SlotTest, Crc16MatchesTheXmodemCheckValue) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
}

TEST(SlotTest, HashTagRules) {
  struct Case {
    std::string key;
    std::string tag;
  };
  // The search for "}" begins after the first "{", so the leading brace in "}{x}" is skipped and
  // the tag is "x".
  const Case cases[] = {
      {"plain", "plain"},
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // empty first tag: whole key
      {"foo{{bar}}zap", "{bar"},     // first "{" to the next "}"
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"a{b", "a{b"},                // no closing brace
      {"}{x}", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HashTag(c.key), c.tag) << c.key;
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  // The bare key has no braces and is hashed whole, so equality here shows that only the tag's
  // bytes count.
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
}

TEST(ArgTextTest, ValuesBecomeRedisArguments) {
  struct Case {
    Value value;
    std::string text;
  };
  // The largest uint64_t would turn into -1 if it passed through a signed integer. true is "1" on
  // its own but stays true inside an array, which is written as JSON with sorted keys. The binary
  // text needs its length of 3 because it starts with a NUL, and its literal is split because
  // "\xffA" would read as one hex escape.
  const Case cases[] = {
      {Value("text"), "text"},
      {Value(""), ""},
      {Value(-42), "-42"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(-0.000001), "-0.000001"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(nullptr), ""},
      {Value::binary({0x00, 0xff, 0x41}), std::string("\0\xff"
                                                      "A",
                                                      3)},
      {Value::parse(R"({"b":1,"a":[true]})"), R"({"a":[true],"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ArgText(c.value), c.text) << c.value.dump();
}

TEST(NewRedisDBTest, RefusesAnEmptyAddressList) {
  for (const char* type : {"", "cluster"}) {
    config::Redis cfg;
    cfg.Type = type;
    auto built = NewRedisDB(cfg);
    // ASSERT ends the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(built.has_value()) << type;
    EXPECT_THAT(built.error().Text(), HasSubstr("Addrs is empty"));
  }
}

// NewRedisDB has to try the connection before it returns, or the refused port and the absent
// socket path would still yield a client.
TEST(NewRedisDBTest, FailsWhenNoServerAnswers) {
  struct Case {
    std::string type;
    std::string addr;
    std::string error_part;
  };
  // Port 1 on loopback has no listener; the connection is refused at once.
  const Case cases[] = {
      {"", "127.0.0.1:1", "Connection refused"},
      {"cluster", "127.0.0.1:1", "Connection refused"},
      {"", "/nonexistent/redis.sock", "No such file or directory"},
      {"", "no-port-here", "missing port"},
      {"", "127.0.0.1:notaport", "invalid port"},
  };
  for (const Case& c : cases) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = {c.addr};
    auto built = NewRedisDB(cfg);
    ASSERT_FALSE(built.has_value()) << c.type << " " << c.addr;
    EXPECT_THAT(built.error().Text(), HasSubstr(c.error_part)) << c.addr;
    EXPECT_THAT(built.error().Text(), HasSubstr(c.addr));
  }
}

}  // namespace
}  // namespace morvath::redisdb
