/*
 * Turns questions about tags into script calls and the replies back into one outcome per input.
 * ReadOrClaim and Apply group their input by asset into segments, Fill and Release build a single
 * segment, and all four go through RunSegments, which hands back one answer per segment in the
 * same order, so results are matched to inputs by position alone. An error of Redis as a whole
 * fails the call, while an error of one segment stays with that asset. The order of strings in a
 * segment must agree with how the Lua scripts walk ARGV, so the two change together. Invalidate
 * needs no script.
 */
#include "internal/app/windows/redis_windows.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/app/windows/scripts.h"

namespace morvath::app::windows {
namespace {

using Args = std::vector<std::string>;
using Segments = std::vector<Args>;  // each starts with its asset's key

Error Unexpected(std::string_view what) { return Error(fmt::format("windows: unexpected reply to {}", what)); }

// The errors that say a key is not (or no longer) served where its group was sent.
bool SlotMoved(const Error& e) {
  std::string_view t = e.Text();
  // The first five are error codes at the start of the text. The last two are phrases from inside
  // a message, so they are searched for anywhere in it.
  return t.starts_with("MOVED ") || t.starts_with("ASK ") || t.starts_with("CROSSSLOT") || t.starts_with("TRYAGAIN") ||
         t.starts_with("CLUSTERDOWN") || t.find("non local key") != std::string_view::npos ||
         t.find("do not hash to the same slot") != std::string_view::npos;
}

// A node that answers NOSCRIPT has run nothing, so sending the call again cannot apply it twice.
bool NoScript(const redisdb::Reply& r) { return !r && r.error().Text().starts_with("NOSCRIPT"); }

// The one declared key is the first segment's and stands for the node the call goes to. The
// scripts take their keys from ARGV, so that key is sent a second time at the head of its segment.
// `call` must not be empty, since front() is taken from it.
Args ScriptCall(const Script& script, bool by_text, const Args& header, const Segments& segments,
                const std::vector<std::size_t>& call) {
  // Four strings come before the header: command, script, key count and key. A read of one asset
  // with two tags has a header of 3 and a segment of 2 + 2 * 2 = 6, so 4 + 3 + 6 = 13 strings.
  std::size_t size = 4 + header.size();
  for (std::size_t i : call) size += segments[i].size();
  Args cmd;
  cmd.reserve(size);
  cmd.push_back(by_text ? "EVAL" : "EVALSHA");
  cmd.push_back(by_text ? script.text : script.sha);
  cmd.push_back("1");
  cmd.push_back(segments[call.front()].front());
  cmd.insert(cmd.end(), header.begin(), header.end());
  for (std::size_t i : call) cmd.insert(cmd.end(), segments[i].begin(), segments[i].end());
  return cmd;
}

// One reply per call, all calls pipelined in one Exec; calls a node answers NOSCRIPT
// are sent again with the script's text, in a second Exec.
Result<std::vector<redisdb::Reply>> SendCalls(const Context& ctx, redisdb::Client& client, const Script& script,
                                              const Args& header, const Segments& segments,
                                              const std::vector<std::vector<std::size_t>>& calls) {
  auto pipe = client.Pipeline();
  for (const auto& call : calls) pipe->Do(ScriptCall(script, false, header, segments, call));
  auto replies = pipe->Exec(ctx);
  if (!replies) return replies;
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < replies->size(); ++i) {
    if (NoScript((*replies)[i])) again.push_back(i);
  }
  if (again.empty()) return replies;
  for (std::size_t i : again) pipe->Do(ScriptCall(script, true, header, segments, calls[i]));
  auto loaded = pipe->Exec(ctx);
  if (!loaded) return Fail(loaded.error());
  // Reply k of the second Exec answers call again[k]: if calls 1 and 3 of four got NOSCRIPT,
  // loaded[1] replaces replies[3].
  for (std::size_t k = 0; k < again.size(); ++k) (*replies)[again[k]] = std::move((*loaded)[k]);
  return replies;
}

// Runs `script` over `segments`: one call per node for the segments its keys group into,
// and one call per segment for a group whose keys moved meanwhile. One answer per
// segment: its element of the call's reply, or the call's error.
Result<std::vector<redisdb::Reply>> RunSegments(const Context& ctx, redisdb::Client& client, const Script& script,
                                                const Args& header, const Segments& segments) {
  // Each segment starts out failed, so one that no group names ends as an error and not as an
  // empty answer.
  std::vector<redisdb::Reply> out(segments.size(), redisdb::Reply(Fail(Error("windows: no reply"))));
  if (segments.empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(segments.size());
  for (const Args& s : segments) keys.push_back(s.front());
  // A group lists positions in `keys`, which are the positions in `segments` too.
  auto groups = client.GroupByNode(ctx, keys);
  if (!groups) return Fail(groups.error());
  std::vector<std::vector<std::size_t>> calls = std::move(*groups);
  // The first pass sends the groups by node, the second the segments of split groups one by one. A
  // call of a single segment is never split, so its error stands.
  for (int pass = 0; pass < 2 && !calls.empty(); ++pass) {
    auto replies = SendCalls(ctx, client, script, header, segments, calls);
    if (!replies) return Fail(replies.error());
    std::vector<std::vector<std::size_t>> singles;
    for (std::size_t c = 0; c < calls.size(); ++c) {
      const auto& call = calls[c];
      redisdb::Reply& reply = (*replies)[c];
      if (!reply) {
        // Only a moved key allows a split: the scripts report it before their first write, so no
        // segment of the group has been applied yet. After another error this cannot be assumed,
        // and the error goes to all segments of the call.
        if (pass == 0 && call.size() > 1 && SlotMoved(reply.error())) {
          for (std::size_t i : call) singles.push_back({i});
          continue;
        }
        for (std::size_t i : call) out[i] = Fail(reply.error());
        continue;
      }
      // Answers carry no key, so a reply of another length cannot be assigned to segments and
      // fails them all.
      if (!reply->is_array() || reply->size() != call.size()) {
        for (std::size_t i : call) out[i] = Fail(Unexpected("a windows script"));
        continue;
      }
      for (std::size_t k = 0; k < call.size(); ++k) {
        Value& answer = (*reply)[k];
        // The scripts' form for one failed segment. It cannot be confused with a good answer: a
        // read answers an array of arrays, apply an array of numbers, release a number, and fill
        // starts with "ok" or "lost".
        if (answer.is_array() && answer.size() == 2 && answer[0] == "e" && answer[1].is_string()) {
          out[call[k]] = Fail(Error(answer[1].get<std::string>()));
        } else {
          out[call[k]] = std::move(answer);
        }
      }
    }
    calls = std::move(singles);
  }
  return out;
}

// {head, ms, value, ...} from `from` on: the window, oldest first.
std::optional<StoredWindow> ParseWindow(const Value& v, std::size_t from) {
  // The length is tested first because the subtraction is unsigned and would wrap for an array
  // shorter than `from`. {h, 100, a, 200, b} read from 1 leaves four items, so two values; {h}
  // alone is a valid empty window, not a malformed one.
  if (!v.is_array() || v.size() < from || (v.size() - from) % 2 != 0) return std::nullopt;
  StoredWindow w;
  w.reserve((v.size() - from) / 2);
  for (std::size_t i = from; i < v.size(); i += 2) {
    if (!v[i].is_number_integer() || !v[i + 1].is_string()) return std::nullopt;
    w.push_back({v[i].get<int64_t>(), v[i + 1].get<std::string>()});
  }
  return w;
}

// The view points into `v` and must not outlive it. Anything but an array with a leading string
// gives an empty view, which matches no head the callers test for and so ends as an unexpected
// reply.
std::string_view Head(const Value& v) {
  if (!v.is_array() || v.empty() || !v[0].is_string()) return {};
  return v[0].get_ref<const std::string&>();
}

// A claim's token only has to differ from every other claim's: 128 bits from a generator
// seeded once per thread from the system's random source. A cryptographic draw per token
// cost a third of a warm read, for tokens of tags that are almost never claimed.
Result<std::string> NewToken() {
  // Being per thread, the generator needs no lock. A failed seeding leaves it unset, so the next
  // call tries again.
  thread_local std::optional<std::mt19937_64> generator;
  if (!generator) {
    std::array<unsigned char, sizeof(uint64_t)> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Fail("windows: no random token");
    uint64_t value = 0;
    std::memcpy(&value, seed.data(), seed.size());
    generator.emplace(value);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Two draws of 64 bits, 16 hex digits each, give 32 characters. The lowest digit comes first,
  // which is of no matter since tokens are only compared.
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = (*generator)();
    for (int i = 0; i < 16; ++i, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

}  // namespace

RedisWindows::RedisWindows(std::shared_ptr<redisdb::Client> client, RedisWindowsOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Result<std::vector<TagRead>> RedisWindows::ReadOrClaim(const Context& ctx, int64_t gen, std::string_view project,
                                                       std::span<const TagRef> tags) const {
  // Each asset once, each of its tags once; `where` maps every entry of `tags` there.
  struct Asset {
    std::vector<std::string> fields;
    std::unordered_map<std::string, std::size_t> index;
  };
  // For the tags (A,x), (A,y), (B,x), (A,x) this becomes A with fields x and y, B with field x,
  // and `where` = (0,0), (0,1), (1,0), (0,0).
  std::vector<Asset> assets;
  std::unordered_map<std::string, std::size_t> asset_index;
  std::vector<std::pair<std::size_t, std::size_t>> where;
  where.reserve(tags.size());
  for (const TagRef& t : tags) {
    auto [ai, new_asset] = asset_index.try_emplace(t.asset, assets.size());
    if (new_asset) assets.emplace_back();
    // Taken after emplace_back, which may move the elements.
    Asset& a = assets[ai->second];
    std::string field = TagField(t.tag);
    auto [ti, new_tag] = a.index.try_emplace(field, a.fields.size());
    if (new_tag) a.fields.push_back(std::move(field));
    where.emplace_back(ai->second, ti->second);
  }

  Segments segments(assets.size());
  std::vector<std::vector<std::string>> tokens(assets.size());
  // The map's order is arbitrary, but `i` puts each segment at its asset's index, so reply a
  // belongs to assets[a].
  for (const auto& [asset, i] : asset_index) {
    Args& s = segments[i];
    s.reserve(2 + 2 * assets[i].fields.size());
    s.push_back(AssetKey(options_.prefix, project, asset));
    s.push_back(std::to_string(assets[i].fields.size()));
    for (const std::string& field : assets[i].fields) {
      // Which tags miss is found out only inside the script, so each tag is sent with a token of
      // its own; those of hits and pending tags go unused.
      auto token = NewToken();
      if (!token) return Fail(token.error());
      s.push_back(field);
      s.push_back(*token);
      tokens[i].push_back(std::move(*token));
    }
  }
  // The ttl goes in milliseconds, as PEXPIRE takes it: 86400 s is sent as 86400000. A ttl of 0
  // stays 0, and the script then sets no expiry.
  const Args header{std::to_string(gen), std::to_string(options_.claim.count()),
                    std::to_string(std::chrono::milliseconds(options_.ttl).count())};
  auto replies = RunSegments(ctx, *client_, ReadOrClaimScript(), header, segments);
  if (!replies) return Fail(replies.error());

  // One read per distinct tag, copied to each entry that asked for it.
  std::vector<std::vector<TagRead>> reads(assets.size());
  for (std::size_t a = 0; a < assets.size(); ++a) {
    const std::size_t n = assets[a].fields.size();
    reads[a].resize(n);
    const redisdb::Reply& reply = (*replies)[a];
    std::optional<Error> failed;
    if (!reply) {
      failed = reply.error();
    } else if (!reply->is_array() || reply->size() != n) {
      failed = Unexpected("read_or_claim");
    }
    for (std::size_t t = 0; t < n && !failed; ++t) {
      const Value& r = (*reply)[t];
      TagRead& read = reads[a][t];
      std::string_view head = Head(r);
      if (head == "h") {
        auto w = ParseWindow(r, 1);
        if (!w) {
          failed = Unexpected("read_or_claim");
          break;
        }
        read.state = ReadState::kHit;
        read.window = std::move(*w);
      } else if (head == "c") {
        read.state = ReadState::kClaimed;
        read.token = tokens[a][t];
      } else if (head == "p") {
        read.state = ReadState::kPending;
      } else {
        failed = Unexpected("read_or_claim");
      }
    }
    // One malformed answer fails all tags of the asset, those already parsed too, while the other
    // assets keep their results.
    if (failed) {
      for (TagRead& read : reads[a]) read = TagRead{ReadState::kFailed, {}, {}, *failed};
    }
  }
  std::vector<TagRead> out;
  out.reserve(tags.size());
  // Copied, not moved, because two entries may point at the same read.
  for (const auto& [a, t] : where) out.push_back(reads[a][t]);
  return out;
}

// Sends one segment, so there is exactly one reply and front() exists. A lost claim gets its own
// error kind, which lets the caller tell it from a Redis error or a malformed reply.
Result<StoredWindow> RedisWindows::Fill(const Context& ctx, int64_t gen, std::string_view project,
                                        std::string_view asset, std::string_view tag, std::string_view token,
                                        std::span<const TimedValue> rows) const {
  Args s;
  s.reserve(4 + 2 * rows.size());
  s.push_back(AssetKey(options_.prefix, project, asset));
  s.push_back(TagField(tag));
  s.emplace_back(token);
  s.push_back(std::to_string(rows.size()));
  for (const TimedValue& row : rows) {
    s.push_back(std::to_string(row.ms));
    s.push_back(row.value);
  }
  auto replies = RunSegments(ctx, *client_, FillScript(), {std::to_string(gen)}, Segments{std::move(s)});
  if (!replies) return Fail(replies.error());
  redisdb::Reply& reply = replies->front();
  if (!reply) return Fail(reply.error());
  std::string_view head = Head(*reply);
  if (head == "lost") return Fail(std::string(kClaimLostText), ErrorKind::kClaimLost);
  // "ok" without values is a valid empty window: neither history nor live values were there.
  auto w = head == "ok" ? ParseWindow(*reply, 1) : std::nullopt;
  if (!w) return Fail(Unexpected("fill"));
  return std::move(*w);
}

// Sends no header, so the script's arguments begin with the key. False is not an error: the claim
// is gone or carries another token, and nothing was deleted.
Result<bool> RedisWindows::Release(const Context& ctx, std::string_view project, std::string_view asset,
                                   std::string_view tag, std::string_view token) const {
  Args s{AssetKey(options_.prefix, project, asset), TagField(tag), std::string(token)};
  auto replies = RunSegments(ctx, *client_, ReleaseScript(), {}, Segments{std::move(s)});
  if (!replies) return Fail(replies.error());
  const redisdb::Reply& reply = replies->front();
  if (!reply) return Fail(reply.error());
  if (!reply->is_number_integer()) return Fail(Unexpected("release"));
  return reply->get<int64_t>() == 1;
}

Result<ApplyReport> RedisWindows::Apply(const Context& ctx, int64_t gen, std::span<const LiveValue> values) const {
  // The values grouped by asset, each group in the order given.
  std::vector<AssetRef> assets;
  // Positions in `values` per asset. Values of the assets A, B, A give {0, 2} and {1}, so code 1
  // of A's reply belongs to values[2]. The order inside a group matters, because of two values
  // with the same time the later one counts as newer.
  std::vector<std::vector<std::size_t>> items;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const LiveValue& v = values[i];
    std::string key = AssetKey(options_.prefix, v.project, v.asset);
    auto [it, added] = index.try_emplace(std::move(key), assets.size());
    if (added) {
      assets.push_back({v.project, v.asset});
      items.emplace_back();
    }
    items[it->second].push_back(i);
  }
  Segments segments(assets.size());
  for (const auto& [key, a] : index) {
    Args& s = segments[a];
    s.reserve(2 + 3 * items[a].size());
    s.push_back(key);
    s.push_back(std::to_string(items[a].size()));
    // A tag given twice is sent twice; the script merges both into one window and answers a code
    // for each.
    for (std::size_t i : items[a]) {
      s.push_back(TagField(values[i].tag));
      s.push_back(std::to_string(values[i].ms));
      s.push_back(values[i].value);
    }
  }
  auto replies = RunSegments(ctx, *client_, ApplyScript(), {std::to_string(gen)}, segments);
  if (!replies) return Fail(replies.error());

  ApplyReport report;
  report.states.assign(values.size(), ApplyState::kFailed);
  for (std::size_t a = 0; a < assets.size(); ++a) {
    const redisdb::Reply& reply = (*replies)[a];
    std::optional<Error> failed;
    if (!reply) {
      failed = reply.error();
    } else if (!reply->is_array() || reply->size() != items[a].size()) {
      failed = Unexpected("apply");
    } else {
      for (std::size_t k = 0; k < items[a].size(); ++k) {
        const Value& code = (*reply)[k];
        ApplyState& state = report.states[items[a][k]];
        // The script's codes: 0 when nothing takes the value, 1 to 3 from its merge. A reply item
        // that is not an integer becomes -1 and so falls to the default.
        switch (code.is_number_integer() ? code.get<int64_t>() : -1) {
          case 0:
            state = ApplyState::kSkipped;
            break;
          case 1:
            state = ApplyState::kApplied;
            break;
          case 2:
            state = ApplyState::kDuplicate;
            break;
          case 3:
            state = ApplyState::kOlder;
            break;
          default:
            failed = Unexpected("apply");
        }
      }
    }
    if (failed) {
      // Also overwrites states already set from this reply. After an unexpected code, kFailed
      // means that the outcome is not known, not that nothing was written.
      for (std::size_t i : items[a]) report.states[i] = ApplyState::kFailed;
      // Tested before the push_back, while the list is still empty for the first failing asset.
      if (report.failed.empty()) report.first_error = *failed;
      report.failed.push_back(assets[a]);
    }
  }
  return report;
}

// The one delete takes generation, windows and claims together. A Fill still under way then finds
// no claim and reports it lost, and live values are skipped until a read claims the tag again.
// Deleting a hash that does not exist succeeds.
Status RedisWindows::Invalidate(const Context& ctx, std::string_view project, std::string_view asset) const {
  auto deleted = client_->Del(ctx, {AssetKey(options_.prefix, project, asset)});
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

}  // namespace morvath::app::windows
