// Loading of the configuration file. The file forms are parsed with the JSON helper,
// yaml-cpp and toml++; the search, the environment overrides and the key folding are
// written here because they are this service's own rules (no packaged reader applies
// them the same way).
#include "internal/app/config/config.h"

#include <absl/strings/ascii.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <sstream>

#include "service/logger/logger.h"
#include "service/util/textx/textx.h"

namespace morvath::app::config {

// Process-wide configuration. MustLoadPaths fills it once by moving the decoded result in, and
// until then it holds the defaults of Config. PrintWithJSON reads it, so the load has to come
// first.
Config C;

namespace {

// The order matters: Load tries these extensions from left to right in each directory, so
// config.json is picked before config.yaml when both exist. The list also decides which types pass
// Load's type check. A type that passes but has no branch in Parse, such as "ini", still fails
// there with "Unsupported Config Type".
constexpr std::array<std::string_view, 11> kSupportedTypes = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                              "prop", "hcl",  "dotenv", "env", "ini"};
constexpr std::string_view kFileFailure = "Fatal error config file:  ";
constexpr std::string_view kDecodeFailure = "unable to decode into struct:  ";
constexpr std::string_view kMask = "******";
// Keys read straight from the loaded tree rather than through a field of Config.
constexpr std::array<std::string_view, 1> kDirectKeys = {"taos.enable"};

// What the first MustLoad kept for TaosEnable.
struct Kept {
  // The file's own values with lower-cased keys, before any environment override. TaosEnable uses
  // this tree because it consults the environment itself.
  Value tree = Value::object();
  // The same tree after ApplyEnv. Printing needs it to tell a list that was given empty from one
  // that was not given.
  Value effective = Value::object();
  std::string type;
  std::string file;
  std::vector<std::string> unknown_keys;
};
// The static is built at first use, so a call before any load sees empty objects and texts rather
// than unbuilt ones. The fields are written inside the once-guarded load and read without a lock,
// so readers must run after that load.
Kept& KeptState() {
  static Kept kept;
  return kept;
}

// Only ASCII letters change. Other bytes, such as those of UTF-8 letters, stay as they are, so two
// keys that differ only in the case of a non-ASCII letter remain different.
std::string Lower(std::string_view s) {
  std::string out(s);
  absl::AsciiStrToLower(&out);
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  absl::AsciiStrToUpper(&out);
  return out;
}

// A variable counts only when it is set and not empty.
std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// ---- finding the file ----

// A leading "$HOME" or "$NAME" (up to the first "/") is replaced by its value; the result
// is made absolute against the working directory and cleaned.
std::string ExpandDir(std::string dir) {
  // Example: "$HOME/etc/" splits into the name "HOME" and the rest "/etc/". An unset variable
  // counts as empty, which leaves "/etc/". A "$" later in the path is not expanded.
  if (dir.starts_with("$")) {
    auto end = dir.find('/');
    std::string name = dir.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    std::string rest = end == std::string::npos ? "" : dir.substr(end);
    const char* value = std::getenv(name.c_str());
    dir = std::string(value ? value : "") + rest;
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir), ec);
  // The cleaning works on the text alone: ".." is folded without looking at symbolic links.
  // Trailing slashes are then dropped, except for the root itself, so that "/etc/app/" and
  // "/etc/app" compare equal when Load skips repeated directories.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsRegularFileOrLink(const std::string& path) {
  std::error_code ec;
  // status follows symbolic links, so a link to a file counts and a dangling one does not.
  // Anything that exists and is not a directory passes.
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::string DirList(const std::vector<std::string>& dirs) {
  std::string out = "[";
  for (std::size_t i = 0; i < dirs.size(); ++i) out += (i ? " " : "") + dirs[i];
  return out + "]";
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; the read is simply repeated, and
    // nothing gathered so far is lost.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved before the descriptor is released.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// ---- parsing ----

// The plain-scalar forms of the YAML 1.2 core schema, matched by hand: std::regex recurses
// once per character, so a scalar of some 50,000 digits overflowed the stack.
bool AllOf(std::string_view s, bool (*in_class)(char)) {
  // An empty text never matches. This keeps "-" (nothing after the sign) and "0x" (nothing after
  // the prefix) from being taken for numbers.
  return !s.empty() && std::all_of(s.begin(), s.end(), in_class);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string_view WithoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  s = WithoutSign(s);
  std::size_t i = 0;
  // Moves i past a run of digits and returns how many it passed; the callers below use a count of
  // 0 to refuse a form that needs at least one digit.
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    // Digits after the point are optional here, so "5." is a number, while "." alone was refused
    // above.
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: "1.2.3" stops at the second point, index 3 of 5, and therefore
  // stays a text.
  return i == s.size();
}

// Plain YAML scalars are typed by the YAML 1.2 core schema; quoted ones stay texts.
Value YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so "123" in quotes leaves here as a text before any
  // typing is tried.
  if (node.Tag() == "!") return s;
  if (OneOf(s, {"~", "null", "Null", "NULL", ""})) return nullptr;
  if (OneOf(s, {"true", "True", "TRUE"})) return true;
  if (OneOf(s, {"false", "False", "FALSE"})) return false;
  // strtoll sets errno on overflow but never clears it, so a value left over from an earlier call
  // would look like an overflow.
  errno = 0;
  // Decimal integers take the narrowest type that holds them: 9223372036854775807 is signed,
  // 9223372036854775808 becomes unsigned, and 18446744073709551616 becomes a double. A leading
  // zero does not mean octal: "010" is 10.
  if (AllOf(WithoutSign(s), IsDigit)) {
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno != ERANGE) return static_cast<int64_t>(v);
    // strtoull accepts a minus sign and wraps the result around, so a negative number too small
    // for int64_t must skip this step and become a double.
    if (s[0] != '-') {
      errno = 0;
      unsigned long long u = std::strtoull(s.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<uint64_t>(u);
    }
    return std::strtod(s.c_str(), nullptr);
  }
  std::string_view text(s);
  // Prefixed forms take no sign: "0o17" gives 15 and "0x1F" gives 31, but "-0x1F" matches none of
  // the number forms and stays a text.
  if (text.starts_with("0o") && AllOf(text.substr(2), IsOctal)) {
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 8));
  }
  if (text.starts_with("0x") && AllOf(text.substr(2), IsHex)) {
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 16));
  }
  if (IsYamlFloat(s)) return std::strtod(s.c_str(), nullptr);
  if (OneOf(WithoutSign(s), {".inf", ".Inf", ".INF"})) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return NAN;
  return s;
}

Value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      Value out = Value::array();
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Map: {
      Value out = Value::object();
      for (const auto& kv : node) {
        // Keys always become texts: a scalar key keeps its spelling, so 1883 becomes "1883", and a
        // list or map used as a key is written out as YAML.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        out[key] = FromYaml(kv.second);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

Value FromToml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Value out = Value::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromToml(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    Value out = Value::array();
    for (const auto& v : *a) out.push_back(FromToml(v));
    return out;
  }
  // Each of these casts yields null for a node of another type, so exactly one kind applies. A
  // node that matches none of the four is a date, a time or both, and is turned into text below.
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  std::ostringstream text;  // dates and times keep their TOML text
  if (const auto* v = node.as_date()) text << *v;
  if (const auto* v = node.as_time()) text << *v;
  if (const auto* v = node.as_date_time()) text << *v;
  return text.str();
}

Result<Value> Parse(const std::string& text, std::string_view type) {
  try {
    if (type == "json") {
      auto v = json::ParseExact(text);
      if (!v) return Fail(v.error());
      // LowerKeys, ApplyEnv and the decoding work on keyed sections, so a list or a bare scalar at
      // the top is refused here, as it is for YAML. TOML needs no such check because its top level
      // is a table by definition.
      if (!v->is_object()) return Fail("the top-level value is not an object");
      return *v;
    }
    if (type == "yaml" || type == "yml") {
      Value v = FromYaml(YAML::Load(text));
      // An empty YAML document parses as null and is treated as a file without keys, not as an
      // error.
      if (v.is_null()) return Value::object();
      if (!v.is_object()) return Fail("the top-level value is not a mapping");
      return v;
    }
    if (type == "toml") {
      toml::table table = toml::parse(text);
      return FromToml(table);
    }
  } catch (const toml::parse_error& e) {
    // This handler must stay ahead of the general one: toml++ derives its parse_error from a
    // standard exception, and the general handler would drop the line and column.
    const auto& where = e.source().begin;
    return Failf("{} (line {}, column {})", e.description(), where.line, where.column);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Failf("Unsupported Config Type {}", logger::Quote(type));
}

// Rebuilds each object with lower-cased keys, nested ones first, so "Mongo: {Addr: x}" becomes
// mongo.addr. Keys that differ only in case fall together, and the last one visited stays. Lists
// are not entered, so objects inside them keep their spelling.
void LowerKeys(Value& v) {
  if (!v.is_object()) return;
  Value out = Value::object();
  for (auto& [k, item] : v.items()) {
    LowerKeys(item);
    out[Lower(k)] = std::move(item);
  }
  v = std::move(out);
}

// ---- environment overrides ----

// True when a set, non-empty variable names a proper prefix of the dotted `key`.
bool ShadowedByEnv(const std::string& key) {
  // For "a.b.c" this tests A and then A.B, but not A.B.C, which ApplyEnv has already looked up
  // itself.
  for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    if (Env(Upper(key.substr(0, dot)))) return true;
  }
  return false;
}

// Walks the keys present in the file, so a variable can replace a value but cannot add a key.
// Variable names are the dotted path in upper case: mongo.addr is looked up as MONGO.ADDR. Lists
// are treated as single values.
Value ApplyEnv(const Value& section, const std::string& prefix) {
  Value out = Value::object();
  for (const auto& [k, v] : section.items()) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_object()) {
      out[k] = ApplyEnv(v, key);
    } else if (auto env = Env(Upper(key))) {
      // The override is stored as a text whatever type the file had; Load decodes with weak types
      // so that it can still fill a number or a boolean.
      out[k] = *env;
    } else if (!ShadowedByEnv(key)) {
      // A variable that names a parent section hides the file's values below it: with MONGO set,
      // mongo.addr is left out of the result unless MONGO.ADDR is set too.
      out[k] = v;
    }
  }
  return out;
}

// ---- printing ----

std::string Masked(const std::string& secret) { return secret.empty() ? secret : std::string(kMask); }

// Lists print as null when they are empty and absent from the decoded tree.
using PrintedList = std::optional<std::vector<std::string>>;
PrintedList ListOut(const std::vector<std::string>& list, const Value& effective, std::string_view section,
                    std::string_view key) {
  if (!list.empty()) return list;
  // An empty list alone does not show whether the key was given. If the tree holds the key with a
  // non-null value, an empty list is returned; if not, no list is. The names are lower-cased
  // because the tree's keys are.
  if (effective.is_object()) {
    auto s = effective.find(Lower(section));
    if (s != effective.end() && s->is_object()) {
      auto k = s->find(Lower(key));
      if (k != s->end() && !k->is_null()) return std::vector<std::string>{};
    }
  }
  return std::nullopt;
}

// Adds an optional twin of the list, since a plain vector cannot express "not given". The record
// below maps the printed name to the twin, and the other Printed types follow the same pattern.
struct PrintedLog : svc::Log {
  PrintedList HookLevelsOut;
};
MORVATH_JSON_RECORD(PrintedLog, MJF("Level", Level), MJF("Format", Format), MJF("Output", Output),
                    MJF("OutputFile", OutputFile), MJF("EnableHook", EnableHook), MJF("HookLevels", HookLevelsOut),
                    MJF("Hook", Hook), MJF("HookMaxThread", HookMaxThread), MJF("HookMaxBuffer", HookMaxBuffer),
                    MJF("TraceJobs", TraceJobs))

struct PrintedRedis : svc::Redis {
  PrintedList AddrsOut;
};
MORVATH_JSON_RECORD(PrintedRedis, MJF("Type", Type), MJF("Addrs", AddrsOut),
                    MJF("Username", Username, json::kOmitEmpty), MJF("Password", Password), MJF("PoolSize", PoolSize),
                    MJF("TLS", TLS, json::kOmitEmpty))

struct PrintedCORS : svc::CORS {
  PrintedList AllowOriginsOut, AllowMethodsOut, AllowHeadersOut;
};
MORVATH_JSON_RECORD(PrintedCORS, MJF("Enable", Enable), MJF("AllowOrigins", AllowOriginsOut),
                    MJF("AllowMethods", AllowMethodsOut), MJF("AllowHeaders", AllowHeadersOut),
                    MJF("AllowCredentials", AllowCredentials), MJF("MaxAge", MaxAge))

struct PrintedGZIP : svc::GZIP {
  PrintedList ExcludedExtentionsOut, ExcludedPathsOut;
};
MORVATH_JSON_RECORD(PrintedGZIP, MJF("Enable", Enable), MJF("ExcludedExtentions", ExcludedExtentionsOut),
                    MJF("ExcludedPaths", ExcludedPathsOut))

struct PrintedConfig : Config {
  PrintedLog LogOut;
  PrintedRedis RedisOut;
  PrintedCORS CORSOut;
  PrintedGZIP GZIPOut;
};
// Log, Redis, CORS and GZIP must be taken from the Out members. The inherited Redis still holds
// the real password after ConfigJSON copies the configuration, so naming it here would print that
// password.
MORVATH_JSON_RECORD(PrintedConfig, MJF("RunMode", RunMode), MJF("PrintConfig", PrintConfig), MJF("Swagger", Swagger),
                    MJF("FileServer", FileServer), MJF("SVG", SVG), MJF("Log", LogOut), MJF("Mongo", Mongo),
                    MJF("Influx", Influx), MJF("Redis", RedisOut), MJF("HTTP", HTTP), MJF("Root", Root),
                    MJF("CORS", CORSOut), MJF("GZIP", GZIPOut), MJF("RateLimiter", RateLimiter), MJF("MQ", MQ),
                    MJF("MQTT", MQTT), MJF("RabbitMQ", RabbitMQ), MJF("JWTAuth", JWTAuth), MJF("API", API),
                    MJF("Zeebe", Zeebe), MJF("Windows", Windows))

std::once_flag& LoadOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

Result<Loaded> Load(const std::vector<std::string>& paths) {
  auto file_failure = [](std::string reason) { return Fail(std::string(kFileFailure) + reason); };

  // Starting values for a path that lacks one part: ".yaml" leaves the name as it was, and "app."
  // leaves the type as it was.
  std::string name = "config";
  std::string type = "env";
  std::vector<std::string> dirs;
  // Several paths form one search: each adds its directory, while the last non-empty name and
  // extension win. "/etc/x/app.yaml" gives directory "/etc/x", name "app" and type "yaml". A path
  // without "/" adds no directory.
  for (const auto& path : paths) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = file.rfind('.');
    // A name without "." names no file type at all.
    if (dot == std::string::npos) return file_failure(fmt::format("Unsupported Config Type {}", logger::Quote("")));
    std::string base = file.substr(0, dot);
    std::string ext = file.substr(dot + 1);
    if (!base.empty()) name = base;
    if (!ext.empty()) type = ext;
    if (!dir.empty()) {
      std::string abs = ExpandDir(dir);
      if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    }
  }

  std::string found;
  // The first directory with a match ends the search, so the order of the paths is the order of
  // preference.
  for (const auto& dir : dirs) {
    std::string stem = (dir == "/" ? dir : dir + "/") + name;
    for (auto ext : kSupportedTypes) {
      std::string candidate = stem + "." + std::string(ext);
      if (IsRegularFileOrLink(candidate)) {
        found = candidate;
        break;
      }
    }
    // The bare name without an extension is tried only after every extension has failed in this
    // directory.
    if (found.empty() && IsRegularFileOrLink(stem)) found = stem;
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return file_failure(
        fmt::format("Config File {} Not Found in {}", logger::Quote(name), logger::Quote(DirList(dirs))));
  }
  // Checked after the search, so a missing file is reported ahead of an unsupported type.
  if (std::find(kSupportedTypes.begin(), kSupportedTypes.end(), type) == kSupportedTypes.end()) {
    return file_failure(fmt::format("Unsupported Config Type {}", logger::Quote(type)));
  }

  auto text = ReadAll(found);
  if (!text) return file_failure(text.error().Text());
  // The type comes from the requested path and not from the file that was found: asking for
  // app.yaml where app.json exists reads app.json as YAML.
  auto tree = Parse(*text, type);
  if (!tree) {
    // A type that Parse has no reader for is not a syntax error, so its message goes out without
    // the "While parsing config" prefix.
    if (tree.error().Text().starts_with("Unsupported Config Type")) return file_failure(tree.error().Text());
    return file_failure("While parsing config: " + tree.error().Text());
  }
  // Must run before the steps below: the printing and TaosEnableIn look keys up in lower case.
  LowerKeys(*tree);

  Loaded loaded;
  loaded.file = found;
  loaded.type = type;
  loaded.tree = std::move(*tree);
  loaded.effective = ApplyEnv(loaded.tree, "");
  if (auto st = json::FromValue(loaded.effective, loaded.config,
                                json::DecodeOptions{.weak_types = true, .source = loaded.file});
      !st) {
    return Fail(std::string(kDecodeFailure) + st.error().Text());
  }
  // Keys of the file itself (the environment only replaces values of keys present there).
  for (auto& key : json::UnknownKeys<Config>(loaded.tree)) {
    // taos.enable has no field in Config and would be reported as ignored, although TaosEnableIn
    // reads it.
    if (std::find(kDirectKeys.begin(), kDirectKeys.end(), key) == kDirectKeys.end()) {
      loaded.unknown_keys.push_back(std::move(key));
    }
  }
  return loaded;
}

void MustLoadPaths(const std::vector<std::string>& paths) {
  // Only the first call loads anything; later calls return without looking at their paths.
  std::call_once(LoadOnce(), [&] {
    auto loaded = Load(paths);
    if (!loaded) {
      logger::PlainLine(loaded.error().Text());
      // _exit does not flush the stdio buffers, so text still waiting for stdout would be lost
      // without this.
      std::fflush(stdout);
      ::_exit(1);
    }
    C = std::move(loaded->config);
    KeptState().tree = std::move(loaded->tree);
    KeptState().type = std::move(loaded->type);
    KeptState().effective = std::move(loaded->effective);
    KeptState().file = std::move(loaded->file);
    KeptState().unknown_keys = std::move(loaded->unknown_keys);
  });
}

std::string UnknownKeysWarning(std::string_view file, const std::vector<std::string>& keys) {
  // An empty text means there is nothing to warn about.
  if (keys.empty()) return "";
  return fmt::format("configuration file {}: keys ignored, the service does not use them: {}", file,
                     fmt::join(keys, ", "));
}

std::string LoadedFile() { return KeptState().file; }

std::string LoadedWarning() { return UnknownKeysWarning(KeptState().file, KeptState().unknown_keys); }

std::string MaskURIPassword(std::string_view uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  std::size_t start = scheme + 3;
  // The user information ends at the last "@" before the options: a password may hold
  // an unescaped "/" or "@", and hosts never hold "@".
  auto query = uri.find('?', start);
  std::string_view authority =
      uri.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += kMask;
  out += uri.substr(start + at);
  return out;
}

Result<std::string> ConfigJSON(const Config& config, const Value& effective) {
  PrintedConfig p;
  // The full copy comes first and the masks after it; in the other order the copy would bring the
  // secrets back.
  static_cast<Config&>(p) = config;
  p.Mongo.Addr = MaskURIPassword(config.Mongo.Addr);
  p.Influx.Password = Masked(config.Influx.Password);
  p.MQTT.Password = Masked(config.MQTT.Password);
  p.RabbitMQ.Password = Masked(config.RabbitMQ.Password);
  p.JWTAuth.SigningKey = Masked(config.JWTAuth.SigningKey);
  if (p.Windows.Redis) p.Windows.Redis->Password = Masked(p.Windows.Redis->Password);

  static_cast<svc::Log&>(p.LogOut) = config.Log;
  p.LogOut.HookLevelsOut = ListOut(config.Log.HookLevels, effective, "log", "hooklevels");
  // The section is copied with its password, so the mask on the next line has to follow this copy.
  static_cast<svc::Redis&>(p.RedisOut) = config.Redis;
  p.RedisOut.Password = Masked(config.Redis.Password);
  p.RedisOut.AddrsOut = ListOut(config.Redis.Addrs, effective, "redis", "addrs");
  static_cast<svc::CORS&>(p.CORSOut) = config.CORS;
  p.CORSOut.AllowOriginsOut = ListOut(config.CORS.AllowOrigins, effective, "cors", "alloworigins");
  p.CORSOut.AllowMethodsOut = ListOut(config.CORS.AllowMethods, effective, "cors", "allowmethods");
  p.CORSOut.AllowHeadersOut = ListOut(config.CORS.AllowHeaders, effective, "cors", "allowheaders");
  static_cast<svc::GZIP&>(p.GZIPOut) = config.GZIP;
  p.GZIPOut.ExcludedExtentionsOut = ListOut(config.GZIP.ExcludedExtentions, effective, "gzip", "excludedextentions");
  p.GZIPOut.ExcludedPathsOut = ListOut(config.GZIP.ExcludedPaths, effective, "gzip", "excludedpaths");
  return json::MarshalIndent(p, "", " ");
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = ConfigJSON(C, KeptState().effective);
  if (!text) {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().Text()).c_str(), stdout);
  } else {
    std::fputs((*text + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

bool TaosEnableIn(const Value& tree, std::string_view type) {
  // A set variable decides alone: a text that ParseBool does not accept means false and does not
  // fall back to the file.
  if (auto env = Env("TAOS.ENABLE")) return textx::ParseBool(*env).value_or(false);
  // The same rule as in ShadowedByEnv: a variable for the parent section hides the file's value,
  // which leaves the switch off.
  if (Env("TAOS")) return false;
  if (!tree.is_object()) return false;
  auto section = tree.find("taos");
  if (section == tree.end() || !section->is_object()) return false;
  auto value = section->find("enable");
  if (value == section->end()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return textx::ParseBool(value->get_ref<const std::string&>()).value_or(false);
  // Integers count as booleans only in YAML files: "enable: 1" there is true, while 1 in JSON or
  // TOML falls through to false.
  if ((type == "yaml" || type == "yml") && (value->is_number_integer() || value->is_number_unsigned())) {
    return value->get<int64_t>() != 0;
  }
  return false;
}

// Before a load the kept tree is empty, so only the environment can make this true.
bool TaosEnable() { return TaosEnableIn(KeptState().tree, KeptState().type); }

}  // namespace morvath::app::config
