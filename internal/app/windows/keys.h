// The Redis names of the fleet's windows: the hash of one (project, asset) and its fields.
#pragma once

#include <string>
#include <string_view>

namespace morvath::app::windows {

inline constexpr std::string_view kDefaultPrefix = "morvath:";

// The hash of one (project, asset): `<prefix>w:{<len>:<project><len>:<asset>}`, lengths in
// decimal bytes. The length prefixes make the name unique for any bytes the ids hold, and
// the hash tag keeps one asset's windows in one cluster slot. A prefix holding "{" would
// move the hash tag into itself and put every asset in one slot.
std::string AssetKey(std::string_view prefix, std::string_view project, std::string_view asset);

// The generation field of an asset hash.
inline constexpr std::string_view kGenField = "g";

// The field of a tag's window: the tag itself, or "t:<tag>" when the tag could be taken
// for another field ("g", or starting with "c:" or "t:"). Distinct tags give distinct
// fields, and none is "g" or a claim field.
std::string TagField(std::string_view tag);

// The claim field of the window field `field` (a TagField): "c:<field>".
std::string ClaimField(std::string_view field);

}  // namespace morvath::app::windows
