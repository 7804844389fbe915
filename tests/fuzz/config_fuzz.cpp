// A configuration file with environment overrides through the loader the service starts
// with (config::Load, which MustLoad wraps; it returns failures instead of exiting).
//
// Input: the first line names the file type ("json", "yaml", "yml", "toml" or any other
// word, which the loader must refuse); then, up to a line "%%", one environment override
// per line as NAME=VALUE (at most 16; NAME may hold dots, as LOG.LEVEL does); the rest is
// the file's text. Without a "%%" line everything after the first line is the file.
// The file is written as "config.<type>" into a private directory and loaded from there;
// the overrides are set for the load and removed afterwards. A loaded configuration is
// then printed as the service prints it (secrets masked) and "taos.enable" is read.
//
// Checked: a refused load carries one of the two fatal prefixes; the printed form of a
// loaded configuration parses and shows every secret empty or masked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/config.h"
#include "tests/fuzz/support/fakes.h"

namespace morvath::fuzz {
namespace {

constexpr std::size_t kMaxOverrides = 16;

std::string& Dir() {
  static std::string dir;
  return dir;
}

// A file type the path can carry: letters and digits only (anything else would change the
// path itself, which is not what is fuzzed here).
std::string TypeOf(std::string_view line) {
  if (line.empty() || line.size() > 16) return "json";
  for (char c : line) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "json";
  }
  return std::string(line);
}

std::vector<std::pair<std::string, std::string>> Overrides(std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!lines.empty() && out.size() < kMaxOverrides) {
    auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    auto eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    // setenv refuses these; they are not names a process can have.
    if (name.find('\0') != std::string::npos) continue;
    std::string value(line.substr(eq + 1));
    if (value.find('\0') != std::string::npos) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace
}  // namespace morvath::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvath-fuzz-config-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  morvath::fuzz::Dir() = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(morvath::fuzz::Dir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = input.find('\n');
  const std::string type = TypeOf(input.substr(0, first));
  std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  std::vector<std::pair<std::string, std::string>> overrides;
  std::string_view file = rest;
  if (auto parts = SplitParts(rest, 2); parts.size() == 2) {
    overrides = Overrides(parts[0]);
    file = parts[1];
  }

  const std::string path = Dir() + "/config." + type;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  for (const auto& [name, value] : overrides) ::setenv(name.c_str(), value.c_str(), 1);

  auto loaded = app::config::Load({path});
  if (!loaded) {
    const std::string& text = loaded.error().Text();
    MORVATH_FUZZ_CHECK(
        text.starts_with("Fatal error config file:  ") || text.starts_with("unable to decode into struct:  "),
        "load failed without its prefix: {}", text);
  } else {
    (void)app::config::TaosEnableIn(loaded->tree, loaded->type);
    auto printed = app::config::ConfigJSON(loaded->config, loaded->effective);
    if (printed) {
      // Every secret prints as "" (unset) or the mask, wherever it came from.
      auto tree = json::ParseExact(*printed);
      MORVATH_FUZZ_CHECK(tree && tree->is_object(), "the printed configuration does not parse: {}", *printed);
      for (const auto& [section, key] :
           {std::pair{"Influx", "Password"}, std::pair{"Redis", "Password"}, std::pair{"MQTT", "Password"},
            std::pair{"RabbitMQ", "Password"}, std::pair{"JWTAuth", "SigningKey"}}) {
        const Value& v = (*tree)[section][key];
        MORVATH_FUZZ_CHECK(v == "" || v == "******", "{}.{} printed as {}", section, key, v.dump());
      }
    }
  }

  for (const auto& [name, value] : overrides) ::unsetenv(name.c_str());
  std::filesystem::remove(path);
  return 0;
}
