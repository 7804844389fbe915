#include "internal/app/config/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvath::app::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A fresh directory per test, removed afterwards; environment variables set through Env
// are restored.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvath-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_env_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  void Env(const std::string& name, const std::string& value) {
    if (!saved_env_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  Loaded MustLoadOk(const std::vector<std::string>& paths) {
    auto loaded = Load(paths);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
    return loaded ? *loaded : Loaded{};
  }
  std::string LoadError(const std::vector<std::string>& paths) {
    auto loaded = Load(paths);
    EXPECT_FALSE(loaded.has_value()) << "loaded " << loaded->file;
    return loaded ? "" : loaded.error().Text();
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// ---- finding the file ----

TEST_F(ConfigTest, RefusedPathsNameTheReason) {
  Write("config.yaml", "runmode: debug\n");
  Write("upper.YAML", "runmode: debug\n");
  Write("upper.yaml", "runmode: debug\n");
  Write("settings.ini", "runmode=debug\n");
  Write("config", "runmode: debug\n");
  const std::string kFile = "Fatal error config file:  ";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      // No "/" at all: no directory is searched, whatever exists in the working directory.
      {"config.yaml", kFile + R"(Config File "config" Not Found in "[]")"},
      {"sub\\config.yaml", kFile + R"(Config File "sub\\config" Not Found in "[]")"},
      {dir_ + "/missing.json", kFile + R"(Config File "missing" Not Found in "[)" + dir_ + R"(]")"},
      // Capitals are not a type, even though upper.json... is searched in lower case.
      {dir_ + "/upper.YAML", kFile + R"(Unsupported Config Type "YAML")"},
      {dir_ + "/settings.ini", kFile + R"(Unsupported Config Type "ini")"},
      {dir_ + "/config", kFile + R"(Unsupported Config Type "")"},
      {"", kFile + R"(Unsupported Config Type "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError({c.path}), c.error) << c.path;
  }
}

TEST_F(ConfigTest, ExtensionOrderPrefersJsonAndParsesByThePathsType) {
  Write("config.json", R"({"runmode": "from-json"})");
  Write("config.yaml", "runmode: from-yaml\n");
  // The path names config.yaml, so config.json is read and parsed as YAML.
  Loaded loaded = MustLoadOk({dir_ + "/config.yaml"});
  EXPECT_EQ(loaded.file, dir_ + "/config.json");
  EXPECT_EQ(loaded.type, "yaml");
  EXPECT_EQ(loaded.config.RunMode, "from-json");

  // A file name that begins with its only "." keeps the base name "config".
  loaded = MustLoadOk({dir_ + "/.yaml"});
  EXPECT_EQ(loaded.file, dir_ + "/config.json");

  // config.json read as TOML is not parsable.
  EXPECT_THAT(LoadError({dir_ + "/config.toml"}),
              ::testing::StartsWith("Fatal error config file:  While parsing config: "));
}

TEST_F(ConfigTest, BaseNameWithoutExtensionIsTriedLast) {
  Write("a/service", "runmode: bare\n");
  Write("b/service.toml", "runmode = \"toml\"\n");
  // Directories are searched in the order given; a found file ends the search. The name
  // and type of the last path win.
  Loaded loaded = MustLoadOk({dir_ + "/a/x.json", dir_ + "/b/service.yaml"});
  EXPECT_EQ(loaded.file, dir_ + "/a/service");
  EXPECT_EQ(loaded.config.RunMode, "bare");
}

TEST_F(ConfigTest, DirectoriesAreExpandedAndMadeAbsolute) {
  Write("conf/app.toml", "runmode = \"toml\"\n");
  Env("MORVATH_TEST_CONF_DIR", dir_ + "/conf");
  EXPECT_EQ(MustLoadOk({"$MORVATH_TEST_CONF_DIR/app.toml"}).file, dir_ + "/conf/app.toml");

  Env("HOME", dir_);
  EXPECT_EQ(MustLoadOk({"$HOME/conf/app.toml"}).config.RunMode, "toml");

  // The bare name is not found, ./ names the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((dir_ + "/conf").c_str()), 0);
  auto relative = Load({"./app.toml"});
  auto bare = Load({"app.toml"});
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.has_value()) << relative.error().Text();
  EXPECT_EQ(relative->file, dir_ + "/conf/app.toml");
  EXPECT_FALSE(bare.has_value());
}

// ---- the three forms ----

TEST_F(ConfigTest, SampleConfigsOfEveryFormLoadAlike) {
  const std::string root = MORVATH_SOURCE_DIR;
  std::vector<std::string> texts;
  for (const auto* path : {"/configs/json/morvath.json", "/configs/morvath.yaml", "/configs/toml/morvath.toml"}) {
    Loaded loaded = MustLoadOk({root + path});
    const Config& c = loaded.config;
    EXPECT_EQ(c.RunMode, "release") << path;
    EXPECT_EQ(c.Log.Level, 4) << path;
    EXPECT_EQ(c.Log.Output, "stderr") << path;
    EXPECT_EQ(c.Mongo.Addr, "mongodb://127.0.0.1:27018") << path;
    EXPECT_EQ(c.Mongo.PoolSize, 100u) << path;
    EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{"127.0.0.1:6390"}) << path;
    EXPECT_EQ(c.Influx.Timeout, std::optional<int64_t>(10)) << path;
    EXPECT_EQ(c.MQTT.Port, 1884) << path;
    EXPECT_TRUE(c.MQTT.Reconnect) << path;
    EXPECT_EQ(c.Zeebe.GatewayAddress, "127.0.0.1:26500") << path;
    EXPECT_TRUE(c.Zeebe.UsePlaintextConnection) << path;
    EXPECT_EQ(c.Windows.Max, 2'000'000) << path;
    EXPECT_EQ(c.API.Host, "") << path;
    EXPECT_FALSE(TaosEnableIn(loaded.tree, loaded.type)) << path;
    auto text = ConfigJSON(c, loaded.effective);
    ASSERT_TRUE(text.has_value());
    texts.push_back(*text);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
}

TEST_F(ConfigTest, KeysMatchFieldNamesWithoutCaseAndMissingSectionsStayZero) {
  Write("c.json", R"({"rUnMoDe": "debug", "MONGO": {"Addr": "mongodb://h", "db_name": "x", "DBNAME": "proj"},
                      "unknown": {"a": 1}})");
  Loaded loaded = MustLoadOk({dir_ + "/c.json"});
  const Config& c = loaded.config;
  EXPECT_EQ(c.RunMode, "debug");
  EXPECT_TRUE(c.IsDebugMode());
  EXPECT_EQ(c.Mongo.Addr, "mongodb://h");
  EXPECT_EQ(c.Mongo.DBName, "proj");  // db_name is not DBName
  EXPECT_EQ(c.Log.Level, 0);
  EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{});
  EXPECT_FALSE(c.Influx.Timeout.has_value());
  EXPECT_FALSE(c.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(c.Windows.Max, 0);  // no ceiling
}

TEST_F(ConfigTest, IsDebugModeOnlyForTheExactText) {
  for (const auto& [mode, debug] :
       std::vector<std::pair<std::string, bool>>{{"debug", true}, {"Debug", false}, {"release", false}, {"", false}}) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), debug) << mode;
  }
}

TEST_F(ConfigTest, ValuesConvertLeniently) {
  Write("c.yaml", R"(
log:
  level: "5"
  hooklevels: "info,error"
printconfig: "t"
swagger: "False"
mongo:
  dbname: 123
  heartbeatinterval: "15"
redis:
  addrs: "a:1,b:2"
zeebe:
  useplaintextconnection: 1
)");
  const Config c = MustLoadOk({dir_ + "/c.yaml"}).config;
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"info", "error"}));
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_FALSE(c.Swagger);
  EXPECT_EQ(c.Mongo.DBName, "123");
  EXPECT_EQ(c.Mongo.HeartbeatInterval, 15);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
}

TEST_F(ConfigTest, YamlPlainScalarsAreTypedByTheCoreSchema) {
  struct Case {
    const char* scalar;
    Value want;
  } cases[] = {
      {"~", nullptr},
      {"Null", nullptr},
      {"TRUE", true},
      {"False", false},
      {"-12", -12},
      {"+7", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-1e3", -1000.0},
      {"tRue", "tRue"},
      {"0x", "0x"},
      {"0o8", "0o8"},
      {"1e", "1e"},
      {"1_000", "1_000"},
      {"'5'", "5"},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"1e400", HUGE_VAL},
      {"-.inf", -HUGE_VAL},
  };
  for (const auto& c : cases) {
    Loaded loaded = MustLoadOk({Write("c.yaml", std::string("x: ") + c.scalar + "\n")});
    const Value& got = loaded.tree["x"];
    EXPECT_EQ(got, c.want) << c.scalar;
    EXPECT_EQ(got.type(), c.want.type()) << c.scalar;
  }
  EXPECT_TRUE(std::isnan(MustLoadOk({Write("c.yaml", "x: .NaN\n")}).tree["x"].get<double>()));
  // A scalar of 200,000 digits is read without the stack running out.
  Loaded loaded = MustLoadOk({Write("c.yaml", "x: " + std::string(200000, '1') + "\n")});
  EXPECT_EQ(loaded.tree["x"], HUGE_VAL);
}

TEST_F(ConfigTest, UnconvertibleValuesFailTheDecoding) {
  struct Case {
    std::string file, text;
  } cases[] = {
      {"a.yaml", "log:\n  level: abc\n"},
      {"b.json", R"({"printconfig": "yes"})"},
      {"c.toml", "[mongo]\nheartbeatinterval = 70000\n"},  // beyond 16 bits
      {"d.yaml", "mongo: just-a-text\n"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(LoadError({Write(c.file, c.text)}), ::testing::StartsWith("unable to decode into struct:  ")) << c.text;
  }
}

// A value of the wrong type names the dotted key as written (folded to lower case) and the
// file that was read, which is not always the one the path named.
TEST_F(ConfigTest, TypeErrorsNameTheKeyAndTheFileRead) {
  struct Case {
    std::string file, text, path, want;  // `path` is what Load is given; empty: the file
  } cases[] = {
      {"a.yaml", "http:\n  port: x\n", "", R"(http.port in {}: expected an integer, found "x")"},
      {"b.json", R"({"PrintConfig": "yes"})", "", R"(printconfig in {}: expected a boolean, found "yes")"},
      {"c.toml", "[mongo]\nheartbeatinterval = 70000\n", "",
       "mongo.heartbeatinterval in {}: expected an integer from 0 to 65535, found 70000"},
      {"d.yaml", "mongo: just-a-text\n", "", R"(mongo in {}: expected a section, found "just-a-text")"},
      {"e.yaml", "redis:\n  addrs: {a: 1}\n", "", "redis.addrs in {}: expected a list, found a section"},
      {"f.yaml", "Log:\n  TraceJobs: sometimes\n", "", R"(log.tracejobs in {}: expected a boolean, found "sometimes")"},
      // The JSON form sits beside the YAML path and is the one read.
      {"sub/morvath.json", R"({"http": {"port": [1]}})", "sub/morvath.yaml",
       "http.port in {}: expected an integer, found a list"},
  };
  for (const auto& c : cases) {
    const std::string file = Write(c.file, c.text);
    const std::string path = c.path.empty() ? file : dir_ + "/" + c.path;
    EXPECT_EQ(LoadError({path}), "unable to decode into struct:  " + fmt::format(fmt::runtime(c.want), file)) << c.text;
  }
}

// Keys that no field takes are listed (sorted, dotted, as written but in lower case),
// whatever the form; "taos.enable" is read directly and is not among them.
TEST_F(ConfigTest, UnknownKeysAreListedAndOtherwiseIgnored) {
  const std::vector<std::string> want = {"api.services.bogus", "foo",       "http.prot", "reddis.addrs",
                                         "reddis.pool.size",   "taos.other"};
  struct Case {
    std::string file, text;
  } cases[] = {
      {"uy.yaml", R"(
Reddis:
  addrs: ["127.0.0.1:1"]
  pool: {size: 3}
http: {prot: 1, Port: 8080}
taos: {enable: true, other: 1}
log: {TraceJobs: false}
api: {services: {core: "c:1", bogus: "x"}}
foo: {}
)"},
      {"uj.json", R"({"reddis": {"addrs": ["127.0.0.1:1"], "pool": {"size": 3}}, "HTTP": {"prot": 1, "port": 8080},
                    "taos": {"enable": true, "other": 1}, "log": {"tracejobs": false},
                    "api": {"services": {"Core": "c:1", "bogus": "x"}}, "foo": {}})"},
      {"ut.toml", R"(
[reddis]
addrs = ["127.0.0.1:1"]
pool = {size = 3}
[http]
prot = 1
port = 8080
[taos]
enable = true
other = 1
[log]
tracejobs = false
[api.services]
core = "c:1"
bogus = "x"
[foo]
)"},
  };
  for (const auto& c : cases) {
    Loaded loaded = MustLoadOk({Write(c.file, c.text)});
    EXPECT_EQ(loaded.unknown_keys, want) << c.file;
    EXPECT_EQ(loaded.config.HTTP.Port, 8080) << c.file;
    EXPECT_EQ(loaded.config.API.Services.Core, "c:1") << c.file;
    EXPECT_EQ(loaded.config.Log.TraceJobs, std::optional<bool>(false)) << c.file;
    EXPECT_TRUE(TaosEnableIn(loaded.tree, loaded.type)) << c.file;
  }
  EXPECT_EQ(UnknownKeysWarning("/etc/morvath/morvath.yaml", {"foo", "http.prot"}),
            "configuration file /etc/morvath/morvath.yaml: keys ignored, the service does not use them: foo, "
            "http.prot");
  EXPECT_EQ(UnknownKeysWarning("/etc/morvath/morvath.yaml", {}), "");
}

// The shipped samples use every key they set; log.tracejobs is absent or true in them.
TEST_F(ConfigTest, SamplesHaveNoUnknownKeysAndKeepTheTraceLines) {
  const std::string root = MORVATH_SOURCE_DIR;
  for (const std::string path :
       {root + "/configs/morvath.yaml", root + "/configs/json/morvath.json", root + "/configs/toml/morvath.toml"}) {
    Loaded loaded = MustLoadOk({path});
    EXPECT_EQ(loaded.unknown_keys, std::vector<std::string>{}) << path;
    EXPECT_TRUE(loaded.config.Log.TraceJobs.value_or(true)) << path;
  }
}

// ---- environment ----

TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysPresentInTheFile) {
  Write("c.json", R"({"log": {"level": 4, "format": "text"}, "redis": {"addrs": ["x:1"]}, "mongo": {"dbname": "f"}})");
  Env("LOG.LEVEL", "5");
  Env("LOG.FORMAT", "");  // empty counts as not set
  Env("REDIS.ADDRS", "127.0.0.1:7101,127.0.0.1:7102");
  Env("RUNMODE", "debug");             // no runmode key in the file
  Env("MONGO.ADDR", "mongodb://env");  // no addr key in the file
  const Config c = MustLoadOk({dir_ + "/c.json"}).config;
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.Format, "text");
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:7101", "127.0.0.1:7102"}));
  EXPECT_EQ(c.RunMode, "");
  EXPECT_EQ(c.Mongo.Addr, "");
  EXPECT_EQ(c.Mongo.DBName, "f");
}

TEST_F(ConfigTest, LevelOverrideHasNoEffectWithoutTheKey) {
  Write("c.yaml", "log:\n  format: json\n");
  Env("LOG.LEVEL", "5");
  EXPECT_EQ(MustLoadOk({dir_ + "/c.yaml"}).config.Log.Level, 0);
}

TEST_F(ConfigTest, SectionNamedVariableHidesKeysWithoutTheirOwnVariable) {
  Write("c.toml", "[mongo]\naddr = \"mongodb://file\"\ndbname = \"file\"\npoolsize = 7\n[redis]\ntype = \"single\"\n");
  Env("MONGO", "anything");
  Env("MONGO.DBNAME", "env-db");
  Env("REDIS", "");  // empty: hides nothing
  const Config c = MustLoadOk({dir_ + "/c.toml"}).config;
  EXPECT_EQ(c.Mongo.Addr, "");
  EXPECT_EQ(c.Mongo.PoolSize, 0u);
  EXPECT_EQ(c.Mongo.DBName, "env-db");
  EXPECT_EQ(c.Redis.Type, "single");
}

// ---- taos.enable ----

TEST_F(ConfigTest, TaosEnableForms) {
  struct Case {
    std::string file, text;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {"a.yaml", "taos:\n  enable: true\n", {}, true},
      {"b.yaml", "taos:\n  enable: 1\n", {}, true},  // a YAML whole number counts when not 0
      {"c.yaml", "taos:\n  enable: 0\n", {}, false},
      {"d.yaml", "taos:\n  enable: \"T\"\n", {}, true},
      {"e.yaml", "taos:\n  enable: \"1\"\n", {}, true},
      {"f.yaml", "taos:\n  enable: yes\n", {}, false},
      {"g.json", R"({"Taos": {"Enable": 1}})", {}, false},  // numbers from JSON do not count
      {"h.toml", "[taos]\nenable = 1\n", {}, false},        // nor from TOML
      {"i.toml", "[TAOS]\nENABLE = true\n", {}, true},
      {"j.json", R"({"taos": {}})", {}, false},
      {"k.json", R"({"taos": {"enable": false}})", {{"TAOS.ENABLE", "true"}}, true},
      {"l.json", R"({})", {{"TAOS.ENABLE", "True"}}, true},  // counts without the key
      {"m.json", R"({"taos": {"enable": true}})", {{"TAOS.ENABLE", "nope"}}, false},
      {"n.json", R"({"taos": {"enable": true}})", {{"TAOS", "x"}}, false},
      {"o.json", R"({"taos": {"enable": true}})", {{"TAOS.ENABLE", ""}}, true},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) Env(k, v);
    Loaded loaded = MustLoadOk({Write(c.file, c.text)});
    EXPECT_EQ(TaosEnableIn(loaded.tree, loaded.type), c.want) << c.file << ": " << c.text;
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
}

// ---- printing ----

TEST_F(ConfigTest, PrintedConfigMasksSecretsAndKeepsFieldOrder) {
  Write("c.yaml", R"(
printconfig: true
log:
  hooklevels: []
mongo:
  addr: "mongodb://admin:mongo-pw@db.local:27017/app?authSource=admin"
influx:
  password: influx-pw
redis:
  password: redis-pw
mqtt:
  password: mqtt-pw
rabbitmq:
  password: rabbit-pw
jwtauth:
  signingkey: jwt-key
)");
  Loaded loaded = MustLoadOk({dir_ + "/c.yaml"});
  auto text = ConfigJSON(loaded.config, loaded.effective);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  for (const char* secret : {"mongo-pw", "influx-pw", "redis-pw", "mqtt-pw", "rabbit-pw", "jwt-key"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(*text, HasSubstr(R"("Addr": "mongodb://admin:******@db.local:27017/app?authSource=admin")"));
  EXPECT_THAT(*text, HasSubstr("\"SigningKey\": \"******\""));
  // An empty secret stays empty.
  EXPECT_THAT(*text, HasSubstr("\"MQTT\": {\n  \"Host\": \"\",\n  \"Port\": 0,\n  \"Username\": \"\",\n  "
                               "\"Password\": \"******\",\n  \"Reconnect\": false\n }"));
  EXPECT_THAT(*text, HasSubstr("\"RabbitMQ\": {\n  \"Host\": \"\",\n  \"Port\": 0,\n  \"Username\": \"\",\n  "
                               "\"Password\": \"******\""));
  // One blank per level; a list given empty is [], an absent one null; no Timeout is null.
  EXPECT_THAT(*text, ::testing::StartsWith("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,\n"));
  EXPECT_THAT(*text, HasSubstr("\"HookLevels\": [],"));
  EXPECT_THAT(*text, HasSubstr("\"Addrs\": null,"));
  EXPECT_THAT(*text, HasSubstr("\"Timeout\": null"));
  std::size_t last = 0;
  for (const char* key : {"RunMode", "PrintConfig", "Swagger",  "FileServer", "SVG",  "Log",   "Mongo",
                          "Influx",  "Redis",       "HTTP",     "Root",       "CORS", "GZIP",  "RateLimiter",
                          "MQ",      "MQTT",        "RabbitMQ", "JWTAuth",    "API",  "Zeebe", "Windows"}) {
    auto pos = text->find("\n \"" + std::string(key) + "\": ");
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, last) << key;
    last = pos;
  }
}

TEST_F(ConfigTest, RedisTlsAndUserAreReadForBothRedisRecordsAndPrintedWithoutSecrets) {
  Write("c.yaml", R"(
redis:
  addrs: ["10.0.0.5:6380"]
  username: morvath
  password: redis-pw
  tls:
    enable: true
    cafile: /etc/morvath/tls/ca.crt
    certfile: /etc/morvath/tls/client.crt
    keyfile: /etc/morvath/tls/client.key
    servername: redis.internal
windows:
  store: redis
  redis:
    addrs: ["10.0.0.9:6380"]
    password: windows-pw
    tls:
      enable: "true"
      cafile: /etc/morvath/tls/ca.crt
)");
  Env("REDIS.TLS.SERVERNAME", "cache.internal");
  Loaded loaded = MustLoadOk({dir_ + "/c.yaml"});
  EXPECT_EQ(loaded.unknown_keys, std::vector<std::string>{});
  const svc::Redis& r = loaded.config.Redis;
  EXPECT_EQ(r.Username, "morvath");
  ASSERT_TRUE(svc::TLSEnabled(r.TLS));
  EXPECT_EQ(r.TLS->CAFile, "/etc/morvath/tls/ca.crt");
  EXPECT_EQ(r.TLS->CertFile, "/etc/morvath/tls/client.crt");
  EXPECT_EQ(r.TLS->KeyFile, "/etc/morvath/tls/client.key");
  EXPECT_EQ(r.TLS->ServerName, "cache.internal");
  ASSERT_TRUE(loaded.config.Windows.Redis.has_value());
  const svc::Redis& w = *loaded.config.Windows.Redis;
  ASSERT_TRUE(svc::TLSEnabled(w.TLS));
  EXPECT_EQ(w.TLS->CAFile, "/etc/morvath/tls/ca.crt");
  EXPECT_EQ(w.TLS->CertFile, "");
  EXPECT_EQ(w.Username, "");

  auto text = ConfigJSON(loaded.config, loaded.effective);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_THAT(*text, Not(HasSubstr("redis-pw")));
  EXPECT_THAT(*text, Not(HasSubstr("windows-pw")));
  // The key file is named, its contents are never read into the configuration.
  EXPECT_THAT(*text, HasSubstr("\"Redis\": {\n  \"Type\": \"\",\n  \"Addrs\": [\n   \"10.0.0.5:6380\"\n  ],\n  "
                               "\"Username\": \"morvath\",\n  \"Password\": \"******\",\n  \"PoolSize\": 0,\n  "
                               "\"TLS\": {\n   \"Enable\": true,\n   \"CAFile\": \"/etc/morvath/tls/ca.crt\",\n   "
                               "\"CertFile\": \"/etc/morvath/tls/client.crt\",\n   \"KeyFile\": "
                               "\"/etc/morvath/tls/client.key\",\n   \"ServerName\": \"cache.internal\"\n  }\n }"));

  // Neither key is printed while it is not set.
  Write("plain.yaml", "redis:\n  addrs: [\"10.0.0.5:6379\"]\n  password: pw\n");
  Loaded plain = MustLoadOk({dir_ + "/plain.yaml"});
  EXPECT_FALSE(plain.config.Redis.TLS.has_value());
  text = ConfigJSON(plain.config, plain.effective);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_THAT(*text, HasSubstr("\"Redis\": {\n  \"Type\": \"\",\n  \"Addrs\": [\n   \"10.0.0.5:6379\"\n  ],\n  "
                               "\"Password\": \"******\",\n  \"PoolSize\": 0\n }"));
  EXPECT_THAT(*text, Not(HasSubstr("\"TLS\"")));
}

TEST_F(ConfigTest, BrokerTlsAndApiAuthorityAreReadAndPrintedOnlyWhenSet) {
  Write("c.yaml", R"(
mqtt:
  host: mqtt.internal
  port: 8883
  password: mqtt-pw
  tls:
    enable: true
    cafile: /etc/morvath/tls/broker-ca.crt
    certfile: /etc/morvath/tls/client.crt
    keyfile: /etc/morvath/tls/client.key
    servername: mqtt.internal
rabbitmq:
  host: 10.0.0.7
  port: 5671
  password: rabbit-pw
  tls:
    enable: "true"
    servername: rabbitmq.internal
api:
  schema: https
  cafile: /etc/morvath/tls/platform-ca.crt
)");
  Env("MQTT.TLS.SERVERNAME", "mqtt.example");
  Loaded loaded = MustLoadOk({dir_ + "/c.yaml"});
  EXPECT_EQ(loaded.unknown_keys, std::vector<std::string>{});
  const auto& m = loaded.config.MQTT;
  ASSERT_TRUE(svc::TLSEnabled(m.TLS));
  EXPECT_EQ(m.TLS->CAFile, "/etc/morvath/tls/broker-ca.crt");
  EXPECT_EQ(m.TLS->CertFile, "/etc/morvath/tls/client.crt");
  EXPECT_EQ(m.TLS->KeyFile, "/etc/morvath/tls/client.key");
  EXPECT_EQ(m.TLS->ServerName, "mqtt.example");
  EXPECT_EQ(m.DNS(), "ssl://mqtt.internal:8883");
  const auto& r = loaded.config.RabbitMQ;
  ASSERT_TRUE(svc::TLSEnabled(r.TLS));
  EXPECT_EQ(r.TLS->ServerName, "rabbitmq.internal");
  EXPECT_EQ(r.TLS->CAFile, "");
  EXPECT_EQ(loaded.config.API.CAFile, "/etc/morvath/tls/platform-ca.crt");

  auto text = ConfigJSON(loaded.config, loaded.effective);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_THAT(*text, Not(HasSubstr("mqtt-pw")));
  EXPECT_THAT(*text, Not(HasSubstr("rabbit-pw")));
  EXPECT_THAT(*text,
              HasSubstr("\"TLS\": {\n   \"Enable\": true,\n   \"CAFile\": \"/etc/morvath/tls/broker-ca.crt\",\n   "
                        "\"CertFile\": \"/etc/morvath/tls/client.crt\",\n   \"KeyFile\": "
                        "\"/etc/morvath/tls/client.key\",\n   \"ServerName\": \"mqtt.example\"\n  }"));
  EXPECT_THAT(*text, HasSubstr("\"CAFile\": \"/etc/morvath/tls/platform-ca.crt\""));

  // None of the keys is printed while it is not set; the links are plain.
  Write("plain.yaml", "mqtt:\n  host: h\n  port: 1883\nrabbitmq:\n  host: h\napi:\n  schema: http\n");
  Loaded plain = MustLoadOk({dir_ + "/plain.yaml"});
  EXPECT_FALSE(plain.config.MQTT.TLS.has_value());
  EXPECT_FALSE(plain.config.RabbitMQ.TLS.has_value());
  EXPECT_EQ(plain.config.MQTT.DNS(), "tcp://h:1883");
  text = ConfigJSON(plain.config, plain.effective);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_THAT(*text, Not(HasSubstr("\"TLS\"")));
  EXPECT_THAT(*text, Not(HasSubstr("CAFile")));
}

TEST(MaskURIPassword, MasksOnlyThePassword) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"mongodb://127.0.0.1:27018", "mongodb://127.0.0.1:27018"},
      {"mongodb://user@h:1/db", "mongodb://user@h:1/db"},
      {"mongodb://u:p@h1:1,h2:2/db", "mongodb://u:******@h1:1,h2:2/db"},
      {"mongodb+srv://u:pa/ss@rd@cluster.example/db?w=majority",
       "mongodb+srv://u:******@cluster.example/db?w=majority"},
      {"mongodb://u:@h", "mongodb://u:******@h"},
      {"u:p@h", "u:p@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURIPassword(c.uri), c.want) << c.uri;
}

// ---- the process-wide load ----

TEST_F(ConfigTest, MustLoadFailuresEndTheProcessWithAPlainLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string kTime = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(MustLoad("config.yaml"), ::testing::ExitedWithCode(1),
              kTime + "Fatal error config file:  Config File \"config\" Not Found in \"\\[\\]\"\n$");
  std::string bad = Write("bad.json", R"({"log": {"level": "high"}})");
  EXPECT_EXIT(MustLoad(bad), ::testing::ExitedWithCode(1),
              // The threadsafe death test runs the test anew, in a directory of its own.
              kTime +
                  "unable to decode into struct:  log.level in /tmp/morvath-config-[^/]+/bad.json: expected an "
                  "integer, found \"high\"\n$");
}

TEST_F(ConfigTest, MustLoadFillsCOnceAndKeepsTheTreeForTaosEnable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string first = Write("first.yaml", "runmode: first\ntaos:\n  enable: 1\n");
  std::string second = Write("second.yaml", "runmode: second\n");
  // Run in a child: C and the kept tree are process-wide and filled only once.
  EXPECT_EXIT(
      {
        bool before = TaosEnable();
        MustLoad(first);
        MustLoad(second);       // does nothing
        MustLoad("missing.x");  // does nothing either, so it cannot fail
        bool ok = !before && C.RunMode == "first" && TaosEnable();
        ::setenv("TAOS.ENABLE", "false", 1);  // read anew at every call
        ok = ok && !TaosEnable();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvath::app::config
