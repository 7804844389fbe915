// The Lua scripts of the fleet's windows, and their SHA1 digests (computed once).
//
// Every script takes its work as segments in ARGV, one segment per asset (or claim),
// each starting with the asset's hash key, and answers one element per segment, in
// order; a segment whose hash cannot be read (e.g. a key of another type) answers
// {"e", error} and is left alone. KEYS[1] is the first segment's key: it routes the call. The scripts carry
// `allow-cross-slot-keys`, so one call serves every segment whose key is on the node it
// runs on, whatever their slots. Each script first reads every hash it touches, and fails
// as a whole before writing anything when one of them is no longer local (a slot moved
// since the keys were grouped), so that call changes nothing.
//
// Times are integer milliseconds since the epoch; the clock is the node's TIME.
//
// read_or_claim  ARGV: gen, claim ms, ttl ms (0: none), then per asset
//                key, n, n × (tag field, token).
//   Per asset, per tag: {"h", ms, value, ...} (oldest first), {"c"} (the token was
//   written as its claim) or {"p"} (another live claim holds it).
// apply          ARGV: gen, then per asset key, n, n × (tag field, ms, value).
//   Per asset, per value: 0 skipped, 1 applied, 2 duplicate, 3 older than a full window.
// fill           ARGV: gen, then per claim key, tag field, token, n, n × (ms, value).
//   Per claim: {"ok", ms, value, ...} (the merged window, oldest first) or {"lost"}.
// release        ARGV: per claim key, tag field, token.
//   Per claim: 1 dropped, 0 not held by that token.
#pragma once

#include <string>

namespace morvath::app::windows {

struct Script {
  std::string text;
  std::string sha;  // lowercase hex SHA1 of text, as EVALSHA wants it
};

const Script& ReadOrClaimScript();
const Script& ApplyScript();
const Script& FillScript();
const Script& ReleaseScript();

}  // namespace morvath::app::windows
