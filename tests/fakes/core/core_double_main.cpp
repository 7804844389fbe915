// core-double: the core REST double as a program, for the local stack and end-to-end runs.
//
//   core-double [--host 127.0.0.1] [--port 0] [--seed replies.json]
//
// Prints "core-double listening on <host>:<port>" once serving, and serves until
// SIGINT or SIGTERM. The control endpoints are described in core_double.h.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fakes/core/core_double.h"
#include "tests/fakes/program.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string seed_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--host" || arg == "--port" || arg == "--seed") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--host") host = value;
      if (arg == "--port") {
        auto parsed = morvath::fakes::ParsePort(value);
        if (!parsed) {
          std::fprintf(stderr, "core-double: --port needs a number\n");
          return 2;
        }
        port = *parsed;
      }
      if (arg == "--seed") seed_file = value;
    } else {
      std::fprintf(stderr, "usage: core-double [--host H] [--port P] [--seed FILE]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for them here.
  const sigset_t stop = morvath::fakes::BlockStopSignals();

  morvath::fakes::core::CoreDouble server;
  if (!seed_file.empty()) {
    std::ifstream in(seed_file);
    if (!in) {
      std::fprintf(stderr, "core-double: cannot read %s\n", seed_file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto seed = morvath::json::Parse(text.str());
    if (!seed) {
      std::fprintf(stderr, "core-double: %s: %s\n", seed_file.c_str(), seed.error().Text().c_str());
      return 1;
    }
    if (auto st = server.LoadSeed(*seed); !st) {
      std::fprintf(stderr, "core-double: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  if (auto st = server.Start(host, port); !st) {
    std::fprintf(stderr, "core-double: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("core-double listening on %s\n", server.Addr().c_str());
  std::fflush(stdout);
  morvath::fakes::WaitForStop(stop);
  server.Stop();
  return 0;
}
