// The morvath entry point and its command line.
//
// The command line is parsed here by hand: its texts and behaviours are part of the
// service's interface ("Incorrect Usage.", `Required flag "conf" not set`, help on
// standard output), and none of the packaged parsers produces them as they stand.
//
// Exit statuses: 0 for help, version and a stop by signal; 1 when the service cannot start
// (a configuration failure, the log file, the admin listener or a component); 2 for a
// command line that cannot be parsed or lacks --conf. With --check (internal/app/check.h)
// the configuration and its servers are tried instead of starting the service: 0 when
// every server answered, 1 otherwise. With --invalidate-windows the fleet's generation is
// moved once (fleet mode only) and the new one printed: 0 when it moved, 1 otherwise. Rules:
//   --conf/-c <path> or --conf=<path>/-c=<path> (required; one or two dashes for every
//   option), --help/-h, --version/-v, --check and --invalidate-windows (optionally
//   =true/=false), the word "help" (or "h") as the first positional argument; "--" ends the
//   options; options end at the first positional argument, and positional arguments other
//   than help are ignored.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/check.h"
#include "internal/app/injector.h"
#include "service/logger/logger.h"
#include "service/util/textx/textx.h"

namespace {

const std::string VERSION = "v3.0.6";
constexpr std::string_view kName = "morvath";
constexpr std::string_view kUsage = "历史数据服务";

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintHelp() {
  Print(
      fmt::format("NAME:\n"
                  "   {} - {}\n"
                  "\n"
                  "USAGE:\n"
                  "   {} --conf <file> [arguments...]\n"
                  "\n"
                  "VERSION:\n"
                  "   {}\n"
                  "\n"
                  "COMMANDS:\n"
                  "   help, h  show help\n"
                  "\n"
                  "OPTIONS:\n"
                  "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
                  "   --check                 check the configuration and its servers, then exit\n"
                  "   --invalidate-windows    move the fleet's generation (every shared window is dropped), then exit\n"
                  "   --help, -h              show help\n"
                  "   --version, -v           print the version\n",
                  kName, kUsage, kName, VERSION));
}

struct CommandLine {
  std::optional<std::string> conf;
  bool help = false;
  bool version = false;
  bool check = false;
  bool invalidate_windows = false;
  std::vector<std::string> positional;
};

morvath::Result<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return morvath::Failf("bad flag syntax: {}", arg);
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "conf" || body == "c") {
      if (!value) {
        if (i + 1 >= args.size()) return morvath::Failf("flag needs an argument: -{}", body);
        value = args[++i];
      }
      cl.conf = std::string(*value);
    } else if (body == "help" || body == "h" || body == "version" || body == "v" || body == "check" ||
               body == "invalidate-windows") {
      bool on = true;
      if (value) {
        auto b = morvath::textx::ParseBool(*value);
        if (!b) return morvath::Failf("invalid boolean value {} for -{}", morvath::logger::Quote(*value), body);
        on = *b;
      }
      (body == "check"                ? cl.check
       : body == "invalidate-windows" ? cl.invalidate_windows
       : body[0] == 'h'               ? cl.help
                                      : cl.version) = on;
    } else {
      return morvath::Failf("flag provided but not defined: -{}", body);
    }
  }
  for (; i < args.size(); ++i) cl.positional.push_back(args[i]);
  return cl;
}

constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

// The outcome of the command line: the error to be logged, if any, and the exit status.
struct Outcome {
  morvath::Status status;
  int exit_code = 0;
};

Outcome RunCommandLine(const morvath::Context& ctx, const std::vector<std::string>& args) {
  auto cl = Parse(args);
  if (!cl) {
    Print(fmt::format("Incorrect Usage. {}\n\n", cl.error().Text()));
    PrintHelp();
    return {morvath::Fail(cl.error()), kExitUsage};
  }
  if (cl->help || (!cl->positional.empty() && (cl->positional[0] == "help" || cl->positional[0] == "h"))) {
    PrintHelp();
    return {};
  }
  if (cl->version) {
    Print(fmt::format("{} version {}\n", kName, VERSION));
    return {};
  }
  if (!cl->conf) {
    PrintHelp();
    return {morvath::Failf("Required flag {} not set", morvath::logger::Quote("conf")), kExitUsage};
  }
  if (cl->check) return {{}, morvath::app::Check(*cl->conf, stdout)};
  if (cl->invalidate_windows) {
    auto st = morvath::app::InvalidateWindows(*cl->conf, stdout);
    return {std::move(st), st ? 0 : kExitStartFailed};
  }
  auto st = morvath::app::Run(ctx, {
                                       morvath::app::SetConfigFile(*cl->conf),
                                       morvath::app::SetVersion(VERSION),
                                       morvath::app::SetAssembler(morvath::app::ServiceAssembler()),
                                   });
  return {std::move(st), st ? 0 : kExitStartFailed};
}

}  // namespace

int main(int argc, char** argv) {
  // The MongoDB driver initialises itself when the program is loaded and keeps its
  // counters in a shared-memory file named after the process id, which only its exit-time
  // clean-up removes; every exit through _exit (or a kill) would leave the file behind.
  // Nothing reads those counters: unlink the file now, the mapping stays valid until exit.
  (void)::shm_unlink(fmt::format("/mongoc-{}", static_cast<long>(::getpid())).c_str());
  morvath::logger::SetVersion(VERSION);
  auto ctx = morvath::logger::NewTagContext(morvath::Context::Background(), "__main__");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = RunCommandLine(ctx, args);
  if (!outcome.status) {
    morvath::logger::WithContext(ctx).Log(morvath::logger::kError, outcome.status.error().Text());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Without static destructors: tasks of a half-built component may still be running.
  ::_exit(outcome.exit_code);
}
