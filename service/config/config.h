// Configuration sub-records shared by the platform's services. Each record's JSON keys
// are its field names (the configuration file's keys, matched without regard to case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::config {

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;  // LogHook
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
  // The two trace lines per job (the job client, the job with its variables in full).
  // Absent or true: written; false: neither is written.
  std::optional<bool> TraceJobs;
};
MORVATH_JSON_RECORD(Log, MJF("Level", Level), MJF("Format", Format), MJF("Output", Output),
                    MJF("OutputFile", OutputFile), MJF("EnableHook", EnableHook), MJF("HookLevels", HookLevels),
                    MJF("Hook", Hook), MJF("HookMaxThread", HookMaxThread), MJF("HookMaxBuffer", HookMaxBuffer),
                    MJF("TraceJobs", TraceJobs))

struct Mongo {
  std::string Addr;  // connection URI
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
};
MORVATH_JSON_RECORD(Mongo, MJF("Addr", Addr), MJF("DBName", DBName), MJF("PoolSize", PoolSize),
                    MJF("HeartbeatInterval", HeartbeatInterval), MJF("MaxConnIdleTime", MaxConnIdleTime))

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};
MORVATH_JSON_RECORD(Influx, MJF("Protocol", Protocol), MJF("Addr", Addr), MJF("Username", Username),
                    MJF("Password", Password), MJF("Timeout", Timeout))

// TLS settings of one client link (Redis, MQTT, RabbitMQ). Files
// are PEM. The printed configuration shows the paths, never what the files hold.
struct TLS {
  bool Enable = false;
  std::string CAFile;    // the authorities that sign the server's certificate; "": the system's
  std::string CertFile;  // the client certificate, sent when the server asks for one; "": none
  std::string KeyFile;   // its private key (unencrypted); "": the key is in CertFile
  // The name the server's certificate must carry, also sent as SNI; "": the host of the
  // address (an IP address is then matched against the certificate's IP entries).
  std::string ServerName;
};
MORVATH_JSON_RECORD(TLS, MJF("Enable", Enable), MJF("CAFile", CAFile), MJF("CertFile", CertFile),
                    MJF("KeyFile", KeyFile), MJF("ServerName", ServerName))

// True when `tls` is present and enabled.
inline bool TLSEnabled(const std::optional<TLS>& tls) { return tls.has_value() && tls->Enable; }

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;  // host:port, or a Unix socket path starting with "/"
  // The ACL user: "AUTH Username Password" when set, "AUTH Password" otherwise.
  std::string Username;
  std::string Password;
  int64_t PoolSize = 0;
  std::optional<config::TLS> TLS;  // absent or not enabled: plain TCP
};
// Username and TLS are left out of the printed configuration while they are not set.
MORVATH_JSON_RECORD(Redis, MJF("Type", Type), MJF("Addrs", Addrs), MJF("Username", Username, json::kOmitEmpty),
                    MJF("Password", Password), MJF("PoolSize", PoolSize), MJF("TLS", TLS, json::kOmitEmpty))

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};
MORVATH_JSON_RECORD(HTTP, MJF("Host", Host), MJF("Port", Port), MJF("CertFile", CertFile), MJF("KeyFile", KeyFile),
                    MJF("ShutdownTimeout", ShutdownTimeout), MJF("MaxContentLength", MaxContentLength),
                    MJF("MaxLoggerLength", MaxLoggerLength))

struct Root {
  std::string UserName;
};
MORVATH_JSON_RECORD(Root, MJF("UserName", UserName))

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};
MORVATH_JSON_RECORD(CORS, MJF("Enable", Enable), MJF("AllowOrigins", AllowOrigins), MJF("AllowMethods", AllowMethods),
                    MJF("AllowHeaders", AllowHeaders), MJF("AllowCredentials", AllowCredentials), MJF("MaxAge", MaxAge))

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};
MORVATH_JSON_RECORD(GZIP, MJF("Enable", Enable), MJF("ExcludedExtentions", ExcludedExtentions),
                    MJF("ExcludedPaths", ExcludedPaths))

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};
MORVATH_JSON_RECORD(RateLimiter, MJF("Enable", Enable), MJF("Count", Count), MJF("RedisDB", RedisDB))

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
  // Live messages waiting to be handled, at most; 0 (or negative) means 10,000.
  int64_t QueueSize = 0;
};
MORVATH_JSON_RECORD(MQ, MJF("MQType", MQType), MJF("TopicPrefix", TopicPrefix), MJF("QueueSize", QueueSize))

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // False or absent: a lost connection ends the process. True: it is reported, live data is
  // down, and the broker is dialled again until it answers.
  bool Reconnect = false;
  std::optional<config::TLS> TLS;  // absent or not enabled: plain TCP

  // "tcp://host:port", or "ssl://host:port" with TLS.
  std::string DNS() const;
};
// TLS is left out of the printed configuration while it is not set.
MORVATH_JSON_RECORD(MQTT, MJF("Host", Host), MJF("Port", Port), MJF("Username", Username), MJF("Password", Password),
                    MJF("Reconnect", Reconnect), MJF("TLS", TLS, json::kOmitEmpty))

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::optional<config::TLS> TLS;  // absent or not enabled: plain TCP

  // "amqp://user:password@host:port/vhost"; user, password and vhost percent-encoded so
  // that ":", "@" and "/" inside them reach the server intact. The URL names no TLS: the
  // transport is given TLS on its own (mq::RabbitOptions).
  std::string DNS() const;
};
// TLS is left out of the printed configuration while it is not set.
MORVATH_JSON_RECORD(RabbitMQ, MJF("Host", Host), MJF("Port", Port), MJF("Username", Username),
                    MJF("Password", Password), MJF("VHost", VHost), MJF("Exchange", Exchange), MJF("Queue", Queue),
                    MJF("TLS", TLS, json::kOmitEmpty))

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};
MORVATH_JSON_RECORD(JWTAuth, MJF("Enable", Enable), MJF("SigningMethod", SigningMethod), MJF("SigningKey", SigningKey),
                    MJF("Expired", Expired), MJF("Store", Store), MJF("FilePath", FilePath), MJF("RedisDB", RedisDB),
                    MJF("RedisPrefix", RedisPrefix))

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};
MORVATH_JSON_RECORD(Zeebe, MJF("GatewayAddress", GatewayAddress), MJF("UsePlaintextConnection", UsePlaintextConnection))

struct Windows {
  // Tag value windows held at most, over all projects; when a new window would pass it, the
  // least recently read window is evicted. 0 (or negative): no ceiling. Memory mode only.
  int64_t Max = 0;
  // Where the windows live: "" or "memory" (each instance its own, in memory), "redis" (fleet
  // mode: shared by the instances of a fleet, docs/fleet.md). The keys below are read in
  // fleet mode only; absent ones take the defaults named (internal/app/windows/assemble.h).
  std::string Store;
  std::string Prefix;                  // "": "morvath:"
  std::optional<config::Redis> Redis;  // absent: the service's Redis
  std::string TimeUnit;                // "": judged by magnitude
  std::optional<int64_t> ClaimMs;      // absent: 10000
  std::optional<int64_t> HeartbeatMs;  // absent: 1000
  std::optional<int64_t> TTL;          // seconds; absent: 86400
  std::string Group;                   // "": "morvath"
};
// The fleet keys are left out of the printed configuration while they are not set.
MORVATH_JSON_RECORD(Windows, MJF("Max", Max), MJF("Store", Store, json::kOmitEmpty),
                    MJF("Prefix", Prefix, json::kOmitEmpty), MJF("Redis", Redis, json::kOmitEmpty),
                    MJF("TimeUnit", TimeUnit, json::kOmitEmpty), MJF("ClaimMs", ClaimMs, json::kOmitEmpty),
                    MJF("HeartbeatMs", HeartbeatMs, json::kOmitEmpty), MJF("TTL", TTL, json::kOmitEmpty),
                    MJF("Group", Group, json::kOmitEmpty))

}  // namespace morvath::config
