// Cluster key slots: CRC16 (XMODEM polynomial 0x1021, as Redis Cluster defines it) of the
// key, or of its hash tag, modulo 16384. Written here because it is twelve lines and no
// packaged library offers it.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvath::redisdb {

inline constexpr int kClusterSlots = 16384;

uint16_t Crc16(std::string_view data);

// The part of `key` that is hashed: the text between the first "{" and the next "}"
// when that text is not empty, else the whole key.
std::string_view HashTag(std::string_view key);

// The cluster slot (0..16383) of `key`.
inline int KeySlot(std::string_view key) { return Crc16(HashTag(key)) % kClusterSlots; }

}  // namespace morvath::redisdb
