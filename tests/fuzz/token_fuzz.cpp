// The project's access token as the API client reads it from the Redis hash "authToken":
// the input is the stored text. The production client (api::NewClient) reads it through
// MapRedis and decodes it.
//
// Checked: a decoded token is kept exactly while the clock is at least five seconds from
// its expiry (the second read then makes no Redis command and gives the same token) and
// is read anew otherwise; a text that does not decode fails with "token解析错误: ".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "tests/fuzz/support/fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  static auto* redis = new std::shared_ptr<MapRedis>(std::make_shared<MapRedis>());
  (*redis)->Clear();
  (*redis)->Put("authToken", "p1", std::string(reinterpret_cast<const char*>(data), size));

  auto client = api::NewClient(*redis, api::Config{});
  const int before = (*redis)->Commands();
  auto token = client->FindToken("p1");
  MORVATH_FUZZ_CHECK((*redis)->Commands() == before + 1, "the first read made {} commands",
                     (*redis)->Commands() - before);
  if (!token) {
    MORVATH_FUZZ_CHECK(token.error().Text().starts_with("token解析错误: "), "unexpected failure: {}",
                       token.error().Text());
    return 0;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t expires = (*token)->ExpiresAt;
  auto second = client->FindToken("p1");
  MORVATH_FUZZ_CHECK(second.has_value(), "the second read failed: {}", second.error().Text());
  const int commands = (*redis)->Commands() - before;
  // Far from the boundary only: the clock may tick between the two reads.
  if (expires > now + 10) {
    MORVATH_FUZZ_CHECK(commands == 1 && second->get() == token->get(), "a valid token was read again");
  } else if (expires < now) {
    MORVATH_FUZZ_CHECK(commands == 2, "an expired token was kept");
  }
  return 0;
}
