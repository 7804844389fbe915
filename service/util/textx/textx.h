// Text helpers shared by the configuration, the command line and the JSON helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvath::textx {

// The truth value of a boolean word: "1", "t", "T", "true", "TRUE", "True" are true;
// "0", "f", "F", "false", "FALSE", "False" are false; any other text is nullopt.
std::optional<bool> ParseBool(std::string_view text);

// Percent-encodes every byte of `text` except ASCII letters, digits and "-._~" (upper-case
// hex); with `space_as_plus` a blank becomes "+" (the query and form encoding).
std::string PercentEncode(std::string_view text, bool space_as_plus = false);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace morvath::textx
