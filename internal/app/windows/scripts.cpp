/*
 * Holds the Lua programs that read and change the window hashes, and prepares each for EVALSHA by
 * joining the shared helpers with a body and hashing the result. A hash has the field "g" for its
 * generation, one field per tag for the window and "c:" plus that field for a claim. Each script
 * first reads all the hashes it was given and only then writes, so a key served elsewhere ends the
 * call with nothing changed. Redis runs a script without others in between, so what was read still
 * holds when it is written.
 */
#include "internal/app/windows/scripts.h"

#include <openssl/evp.h>

#include <array>
#include <string_view>

namespace morvath::app::windows {
namespace {

// Shared by every script; the first line must stay the shebang.
constexpr std::string_view kCommon = R"lua(#!lua flags=allow-cross-slot-keys
local AHEAD = 60000

local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local function fmt(n)
  return string.format('%d', n)
end

-- A window field holds its entries newest first, back to back, each
-- "<ms>[~<ahead>]:<len>:<value>". The first entry's <ms> is its order time; a later
-- entry's <ms> is how far its order time lies behind the entry before it. <ahead> is how
-- far the value's own time lies past its order time (present only for a value stamped
-- too far ahead). <len> is the value's length in bytes. Nil when the text is malformed.
local function decode(s)
  local w = {}
  if not s or s == '' then
    return w
  end
  local pos, prev, n = 1, nil, #s
  while pos <= n do
    local d, ahead, len, at = string.match(s, '^(%-?%d+)(~?%d*):(%d+):()', pos)
    if not d then
      return nil
    end
    local o = tonumber(d)
    if prev then
      o = prev - o
    end
    local t = o
    if ahead ~= '' then
      if #ahead < 2 then
        return nil
      end
      t = o + tonumber(string.sub(ahead, 2))
    end
    len = tonumber(len)
    if at + len - 1 > n then
      return nil
    end
    w[#w + 1] = {o = o, t = t, v = string.sub(s, at, at + len - 1)}
    prev = o
    pos = at + len
  end
  return w
end

local function encode(w)
  local parts, prev = {}, nil
  for i = 1, #w do
    local e = w[i]
    local head = prev and fmt(prev - e.o) or fmt(e.o)
    if e.t ~= e.o then
      head = head .. '~' .. fmt(e.t - e.o)
    end
    parts[i] = head .. ':' .. #e.v .. ':' .. e.v
    prev = e.o
  end
  return table.concat(parts)
end

-- Merges (t, v) into the window w (newest first). 1 inserted, 2 duplicate (same own time
-- and text as a held value), 3 older than every value of a full window. Time 0 is now;
-- a time more than AHEAD past now is ordered at now. A value ordered at the same time
-- as a held one counts as newer.
local function merge(w, t, v, now)
  if t == 0 then
    t = now
  end
  local o = t
  if t > now + AHEAD then
    o = now
  end
  for i = 1, #w do
    if w[i].t == t and w[i].v == v then
      return 2
    end
  end
  local at = #w + 1
  for i = 1, #w do
    if w[i].o <= o then
      at = i
      break
    end
  end
  if at > 3 then
    return 3
  end
  table.insert(w, at, {o = o, t = t, v = v})
  while #w > 3 do
    table.remove(w)
  end
  return 1
end

-- {head, ms, value, ...} oldest first.
local function reply_window(head, w)
  local r = {head}
  for i = #w, 1, -1 do
    r[#r + 1] = w[i].t
    r[#r + 1] = w[i].v
  end
  return r
end

-- The answer to a read of the pass that reads before anything is written: the error of a
-- key served elsewhere (the caller sends the call again per key, so nothing may be
-- written) as `moved`, any other error (the segment fails alone) as `err`.
local function checked(r)
  if type(r) ~= 'table' or not r.err then
    return nil, nil
  end
  local e = r.err
  for _, s in ipairs({'non local key', 'same slot', 'CLUSTERDOWN', 'TRYAGAIN'}) do
    if string.find(e, s, 1, true) then
      return nil, e
    end
  end
  return e, nil
end

-- The expiry of a claim "<token>:<expiry ms>", and its token.
local function parse_claim(c)
  if not c then
    return nil, nil
  end
  local tok, exp = string.match(c, '^(.*):(%-?%d+)$')
  return tok, tonumber(exp)
end
)lua";

// HMGET returns "g" at 1 and tag i at 2i and 2i + 1, so tag 2 has its window at 4 and its claim at
// 5. A missing or older generation deletes the hash and starts it anew, with all tags claimed. A
// claim made at 1000000 for 10000 ms expires at 1010000: until then readers get "p", from that
// moment on the next reader replaces it. A malformed window is deleted and claimed like a miss.
// The expiry is renewed even when all tags hit.
constexpr std::string_view kReadOrClaim = R"lua(
local gen = tonumber(ARGV[1])
local claimms = tonumber(ARGV[2])
local ttl = tonumber(ARGV[3])
local assets, p = {}, 4
while p <= #ARGV do
  local a = {key = ARGV[p], tags = {}}
  local n = tonumber(ARGV[p + 1])
  p = p + 2
  local fields = {'g'}
  for i = 1, n do
    a.tags[i] = {f = ARGV[p], tok = ARGV[p + 1]}
    fields[#fields + 1] = ARGV[p]
    fields[#fields + 1] = 'c:' .. ARGV[p]
    p = p + 2
  end
  local r = redis.pcall('HMGET', a.key, unpack(fields))
  local err, moved = checked(r)
  if moved then
    return redis.error_reply(moved)
  end
  a.r, a.err = r, err
  assets[#assets + 1] = a
end
local now = now_ms()

local function read(a)
  local g = tonumber(a.r[1])
  local stale = g == nil or g < gen
  local sets, dels, res = {}, {}, {}
  if stale then
    redis.call('DEL', a.key)
    sets[1] = 'g'
    sets[2] = ARGV[1]
  end
  for i, t in ipairs(a.tags) do
    local field, claim = false, false
    if not stale then
      field = a.r[2 * i]
      claim = a.r[2 * i + 1]
    end
    local _, exp = parse_claim(claim)
    local w = field and decode(field)
    if exp and exp > now then
      res[i] = {'p'}
    elseif field and not claim and w then
      res[i] = reply_window('h', w)
    else
      -- A window under an expired claim holds only the live values gathered since the
      -- claim: it stays for the new claimer's fill to merge, and is not served.
      if field and not w then
        dels[#dels + 1] = t.f
      end
      sets[#sets + 1] = 'c:' .. t.f
      sets[#sets + 1] = t.tok .. ':' .. fmt(now + claimms)
      res[i] = {'c'}
    end
  end
  if #dels > 0 then
    redis.call('HDEL', a.key, unpack(dels))
  end
  if #sets > 0 then
    redis.call('HSET', a.key, unpack(sets))
  end
  if ttl > 0 then
    redis.call('PEXPIRE', a.key, ttl)
  end
  return res
end

local out = {}
for k, a in ipairs(assets) do
  if a.err then
    out[k] = {'e', a.err}
  else
    out[k] = read(a)
  end
end
return out
)lua";

// A tag named by several items is fetched once and its decoded window kept in `wins`, so later
// items see earlier merges; false there marks a tag that takes no values, nil one not looked at
// yet. With times 300, 200, 100 held, a value at 250 goes second and 100 drops out (code 1), while
// one at 50 gets code 3. Only changed windows are written, in one HSET. The expiry is left alone,
// so live values do not keep an unread asset alive.
constexpr std::string_view kApply = R"lua(
local gen = tonumber(ARGV[1])
local assets, p = {}, 2
while p <= #ARGV do
  local a = {key = ARGV[p], items = {}, index = {}}
  local n = tonumber(ARGV[p + 1])
  p = p + 2
  local fields = {'g'}
  for i = 1, n do
    local f = ARGV[p]
    a.items[i] = {f = f, t = tonumber(ARGV[p + 1]), v = ARGV[p + 2]}
    p = p + 3
    if not a.index[f] then
      fields[#fields + 1] = f
      a.index[f] = #fields
      fields[#fields + 1] = 'c:' .. f
    end
  end
  local r = redis.pcall('HMGET', a.key, unpack(fields))
  local err, moved = checked(r)
  if moved then
    return redis.error_reply(moved)
  end
  a.r, a.err = r, err
  assets[#assets + 1] = a
end
local now = now_ms()

local function apply(a)
  local g = tonumber(a.r[1])
  local codes, wins, dirty = {}, {}, {}
  for i, it in ipairs(a.items) do
    local code = 0
    if g ~= nil and g >= gen then
      local w = wins[it.f]
      if w == nil then
        local j = a.index[it.f]
        local field, claim = a.r[j], a.r[j + 1]
        -- Only a window or a claimed one takes live values: one value is no window.
        if field or claim then
          w = decode(field or '')
        end
        wins[it.f] = w or false
      end
      if w then
        code = merge(w, it.t, it.v, now)
        if code == 1 then
          dirty[it.f] = true
        end
      end
    end
    codes[i] = code
  end
  local sets = {}
  for f in pairs(dirty) do
    sets[#sets + 1] = f
    sets[#sets + 1] = encode(wins[f])
  end
  if #sets > 0 then
    redis.call('HSET', a.key, unpack(sets))
  end
  return codes
end

local out = {}
for k, a in ipairs(assets) do
  if a.err then
    out[k] = {'e', a.err}
  else
    out[k] = apply(a)
  end
end
return out
)lua";

// Writes only if the generation is not below the caller's, the token matches and the claim has not
// expired; otherwise it answers "lost". Starting from the live values lets merge drop history rows
// that repeat them. With a live value at 500 and rows at 400, 300 and 200, the window becomes 500,
// 400, 300 and the answer lists them oldest first. No rows and no live values store an empty text,
// which later reads serve as a hit without values. Removing the claim in the same script is what
// makes the window served.
constexpr std::string_view kFill = R"lua(
local gen = tonumber(ARGV[1])
local segs, p = {}, 2
while p <= #ARGV do
  local s = {key = ARGV[p], f = ARGV[p + 1], tok = ARGV[p + 2], rows = {}}
  local n = tonumber(ARGV[p + 3])
  p = p + 4
  for i = 1, n do
    s.rows[i] = {t = tonumber(ARGV[p]), v = ARGV[p + 1]}
    p = p + 2
  end
  local r = redis.pcall('HMGET', s.key, 'g', s.f, 'c:' .. s.f)
  local err, moved = checked(r)
  if moved then
    return redis.error_reply(moved)
  end
  s.r, s.err = r, err
  segs[#segs + 1] = s
end
local now = now_ms()
local out = {}
for k, s in ipairs(segs) do
  local g, tok, exp = nil, nil, nil
  if not s.err then
    g = tonumber(s.r[1])
    tok, exp = parse_claim(s.r[3])
  end
  if s.err then
    out[k] = {'e', s.err}
  elseif g ~= nil and g >= gen and tok == s.tok and exp and exp > now then
    -- The live values that landed under the claim are merged with the history rows.
    local w = decode(s.r[2] or '') or {}
    for _, row in ipairs(s.rows) do
      merge(w, row.t, row.v, now)
    end
    redis.call('HSET', s.key, s.f, encode(w))
    redis.call('HDEL', s.key, 'c:' .. s.f)
    out[k] = reply_window('ok', w)
  else
    out[k] = {'lost'}
  end
end
return out
)lua";

// The token alone decides: neither generation nor expiry is tested, so an expired claim can still
// be released as long as no other reader has replaced it. The window field must go together with
// the claim. If it stayed, the next read would find a window without a claim and serve the few
// live values as if they were complete.
constexpr std::string_view kRelease = R"lua(
local segs, p = {}, 1
while p <= #ARGV do
  local s = {key = ARGV[p], f = ARGV[p + 1], tok = ARGV[p + 2]}
  p = p + 3
  local r = redis.pcall('HGET', s.key, 'c:' .. s.f)
  local err, moved = checked(r)
  if moved then
    return redis.error_reply(moved)
  end
  s.claim, s.err = r, err
  segs[#segs + 1] = s
end
local out = {}
for k, s in ipairs(segs) do
  local tok = not s.err and parse_claim(s.claim)
  if s.err then
    out[k] = {'e', s.err}
  elseif tok and tok == s.tok then
    -- What gathered under the claim is no window: it goes with the claim.
    redis.call('HDEL', s.key, 'c:' .. s.f, s.f)
    out[k] = 1
  else
    out[k] = 0
  end
end
return out
)lua";

// EVALSHA names a script by the SHA-1 of its text in hex: 20 bytes, so 40 digits.
std::string Sha1Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  // High half first, as hex is written: the byte 0xA5 gives "a", then "5".
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The helpers come first because the shebang must open the text and because Lua's local functions
// are visible only to code after them.
Script Make(std::string_view body) {
  Script s;
  s.text.reserve(kCommon.size() + body.size());
  s.text.append(kCommon);
  s.text.append(body);
  // Hashed over the very text that EVAL sends. If the two differed, a node would not find the
  // script under this name even after running it.
  s.sha = Sha1Hex(s.text);
  return s;
}

}  // namespace

// Built at the first call, which C++ makes safe between threads, and kept until the program ends,
// so the reference stays valid. Arguments: generation, claim ms and ttl ms, then per asset its
// key, the number of tags, and a field and a token for each.
const Script& ReadOrClaimScript() {
  static const Script script = Make(kReadOrClaim);
  return script;
}

// Arguments: the generation, then per asset its key, the number of values, and field, time and
// text for each.
const Script& ApplyScript() {
  static const Script script = Make(kApply);
  return script;
}

// Arguments: the generation, then key, field, token, the number of rows, and time and text for
// each.
const Script& FillScript() {
  static const Script script = Make(kFill);
  return script;
}

// Arguments: key, field and token, with no header before them.
const Script& ReleaseScript() {
  static const Script script = Make(kRelease);
  return script;
}

}  // namespace morvath::app::windows
