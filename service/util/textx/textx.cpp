#include "service/util/textx/textx.h"

#include <algorithm>
#include <cctype>

namespace morvath::textx {

std::optional<bool> ParseBool(std::string_view text) {
  for (auto word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return true;
  }
  for (auto word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace morvath::textx
