/*
 * Formats the Redis names of windows by pure string building, without I/O.
 */
#include "internal/app/windows/keys.h"

#include <fmt/format.h>

namespace morvath::app::windows {

std::string AssetKey(std::string_view prefix, std::string_view project, std::string_view asset) {
  // Doubled braces print one: "ab" and "x" give `w:{2:ab1:x}` after the prefix.
  return fmt::format("{}w:{{{}:{}{}:{}}}", prefix, project.size(), project, asset.size(), asset);
}

std::string TagField(std::string_view tag) {
  // Tags already starting "t:" are escaped too: "g" gives "t:g", "t:g" gives "t:t:g".
  if (tag == kGenField || tag.starts_with("c:") || tag.starts_with("t:")) return fmt::format("t:{}", tag);
  return std::string(tag);
}

std::string ClaimField(std::string_view field) { return fmt::format("c:{}", field); }

}  // namespace morvath::app::windows
