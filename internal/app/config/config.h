// The service's configuration record `Config`, the process-wide record `C`, and loading.
//
// One file (JSON, YAML or TOML) is read once at start by MustLoad. Keys are the record's
// field names matched without regard to case; nesting is the file's own (JSON object,
// YAML mapping, TOML table). Every leaf key present in the file may be overridden by the
// environment variable named after its full dotted key in capitals (LOG.LEVEL,
// REDIS.ADDRS, RUNMODE); a set, non-empty variable named after an enclosing section
// (MONGO) hides the section's keys whose own variable is not set. Keys absent from the
// file are never taken from the environment. Values convert leniently: numeric texts fill
// numbers, "1"/"t"/"true"/"0"/"f"/"false" (any of t, T, true, TRUE, True and their false
// forms) fill booleans, numbers fill texts, "a,b" fills a list. No defaults are applied.
//
// Finding the file: each path's directory part (up to the last "/"; a path without "/"
// adds no directory) is searched for the path's base name with the extensions json,
// toml, yaml, yml, properties, props, prop, hcl, dotenv, env, ini (in that order), then
// the base name alone; the first existing file wins and is parsed in the form named by
// the extension of the path (not of the file found). Only json, yaml, yml and toml are
// parsed; the other seven listed types, types outside the list (any capitals included)
// and a file name without "." (which names no type at all) are refused as
// `Unsupported Config Type "<type>"`.
//
// Keys of the file that match no field (a misspelt section or key) are ignored; Load lists
// them (`unknown_keys`) so that start-up can warn once. A value of the wrong type fails
// with the dotted key and the file read: `http.port in /etc/morvath/morvath.yaml: expected
// an integer, found "x"`.
//
// Thread-safety: `C` and the kept key tree are written only inside the first MustLoad,
// which Run calls on the main task before it starts any other thread, and are read-only
// afterwards. TaosEnable, LoadedFile and LoadedWarning may be called from any task after
// MustLoad.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::app::config {

namespace svc = ::morvath::config;

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  svc::Log Log;
  svc::Mongo Mongo;
  svc::Influx Influx;
  svc::Redis Redis;
  svc::HTTP HTTP;
  svc::Root Root;
  svc::CORS CORS;
  svc::GZIP GZIP;
  svc::RateLimiter RateLimiter;
  svc::MQ MQ;
  svc::MQTT MQTT;
  svc::RabbitMQ RabbitMQ;
  svc::JWTAuth JWTAuth;
  api::Config API;
  svc::Zeebe Zeebe;
  svc::Windows Windows;

  // True exactly when RunMode is "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};
MORVATH_JSON_RECORD(Config, MJF("RunMode", RunMode), MJF("PrintConfig", PrintConfig), MJF("Swagger", Swagger),
                    MJF("FileServer", FileServer), MJF("SVG", SVG), MJF("Log", Log), MJF("Mongo", Mongo),
                    MJF("Influx", Influx), MJF("Redis", Redis), MJF("HTTP", HTTP), MJF("Root", Root), MJF("CORS", CORS),
                    MJF("GZIP", GZIP), MJF("RateLimiter", RateLimiter), MJF("MQ", MQ), MJF("MQTT", MQTT),
                    MJF("RabbitMQ", RabbitMQ), MJF("JWTAuth", JWTAuth), MJF("API", API), MJF("Zeebe", Zeebe),
                    MJF("Windows", Windows))

// The process-wide configuration: all zero until MustLoad fills it.
extern Config C;

// The outcome of loading, kept for the direct key reads and the configuration print.
struct Loaded {
  Config config;
  std::string file;  // the file that was read
  std::string type;  // the type named by the path's extension ("json", "yaml", ...)
  Value tree;        // the parsed file, every key in lower case
  Value effective;   // `tree` with the environment overrides applied (what was decoded)
  // Dotted keys of the file that no field takes and the service does not read directly
  // ("taos.enable" is read directly), sorted; empty when every key is used.
  std::vector<std::string> unknown_keys;
};

// Finds, reads, parses and decodes the configuration named by `paths`. A failure's text is
// the complete fatal message: "Fatal error config file:  <reason>" (not found, unsupported
// type, unreadable, unparsable) or "unable to decode into struct:  <reason>".
Result<Loaded> Load(const std::vector<std::string>& paths);

// The first call loads `paths` into C (and keeps the key tree for TaosEnable); later calls,
// from any task, wait for the first to finish and do nothing. A failure writes its message
// as a plain line on standard error and ends the process with exit status 1.
void MustLoadPaths(const std::vector<std::string>& paths);
template <class... P>
requires(std::convertible_to<const P&, std::string_view>&&...) void MustLoad(const P&... paths) {
  MustLoadPaths({std::string(std::string_view(paths))...});
}

// The one warning about ignored keys: names `file` and every key; empty when `keys` is.
std::string UnknownKeysWarning(std::string_view file, const std::vector<std::string>& keys);
// The file the first MustLoad read, and its UnknownKeysWarning; empty before MustLoad.
std::string LoadedFile();
std::string LoadedWarning();

// Prints C as indented JSON (one blank per level) on standard output when C.PrintConfig is
// true; secrets are masked (see ConfigJSON). On a writer failure it prints
// "[CONFIG] JSON marshal error: <error>" instead, without a newline, and returns.
void PrintWithJSON();

// The text PrintWithJSON prints for `config` (without the final newline). The passwords of
// Influx, Redis, Windows.Redis, MQTT and RabbitMQ, JWTAuth.SigningKey and the password inside
// Mongo.Addr are written as "******" when not empty. An empty list prints as [] when its key was
// present in `effective` (the decoded key tree) and as null when it was absent.
Result<std::string> ConfigJSON(const Config& config, const Value& effective);

// `uri` with the password of its user information ("scheme://user:password@host/...")
// replaced by "******"; other texts unchanged.
std::string MaskURIPassword(std::string_view uri);

// The key "taos.enable", read anew at every call from the loaded file's key tree and the
// environment: the variable TAOS.ENABLE (set and not empty) wins even when the file has no
// such key; a set variable TAOS hides the file's key. A boolean is taken as it is, a text
// in the boolean forms above, a whole number from a YAML file as "not 0"; anything else
// (numbers from JSON or TOML, other texts, a missing key) is false. False before MustLoad.
bool TaosEnable();
// The same read against a given key tree and file type (TaosEnable uses the loaded ones).
bool TaosEnableIn(const Value& tree, std::string_view type);

}  // namespace morvath::app::config
