// The core service's answer to the history lookup: the input is the response body of
// GET /core/data/query. It is decoded as the API client decodes a JSON answer (the body
// into a value, numbers as doubles), then into QueryData by the client's typed GetQuery,
// and every row of a lone series goes through the two helpers the lookup applies to it
// (the time text of column 0, the number of column 1).
//
// The exchange itself is answered in process (FakeApi): the HTTP transport is not what is
// fuzzed here, and a socket per input would be slow and leave the port range in TIME_WAIT.
//
// Checked: a decoded QueryData writes and reads back to an equal QueryData.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"
#include "tests/fuzz/support/fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  static FakeApi* api = new FakeApi();
  std::string_view body(reinterpret_cast<const char*>(data), size);

  Value decoded;
  if (!json::Unmarshal(body, decoded)) return 0;
  api->Reset();
  api->answers["GetQuery"] = std::move(decoded);

  api::Headers headers{{"x-request-project", "p1"}};
  const Value query = Value::array({Value{{"fields", {"\"t1\""}}, {"id", "a1"}, {"limit", 3}}});
  api::QueryData answer;
  if (!api->GetQuery(headers, query, answer)) return 0;

  auto text = json::Marshal(answer);
  MORVATH_FUZZ_CHECK(text.has_value(), "a decoded answer cannot be written: {}", text.error().Text());
  api::QueryData again;
  auto st = json::Unmarshal(*text, again);
  MORVATH_FUZZ_CHECK(st.has_value(), "the written answer does not read back: {}", st.error().Text());
  auto text_again = json::Marshal(again);
  MORVATH_FUZZ_CHECK(text_again.has_value(), "the answer read back cannot be written: {}", text_again.error().Text());
  // Compared as values: -0 is written as "-0" but reads back as 0 (equal as numbers).
  MORVATH_FUZZ_CHECK(*json::Parse(*text_again) == *json::Parse(*text), "round trip changed the answer:\n  {}\n  {}",
                     *text, *text_again);

  if (answer.Results.size() != 1 || answer.Results[0].Series.size() != 1) return 0;
  for (const auto& row : answer.Results[0].Series[0].Values) {
    if (row.size() < 2 || row.back().is_null()) continue;
    if (row[0].is_string()) (void)morvath::timex::ParseRowTime(row[0].get_ref<const std::string&>());
    (void)morvath::numberx::GetFloatNumber(row[1]);
  }
  return 0;
}
