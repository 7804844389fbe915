/*
 * Independent text helpers for reading boolean words, percent-encoding and case-blind comparison,
 * which share no state.
 */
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

std::string PercentEncode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the shift below yields 0 to 15 for high bytes too: 0xE9 gives index 14, then
  // 9, hence "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal. The unsigned parameters matter because std::tolower is
  // undefined for negative values other than EOF.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace morvath::textx
