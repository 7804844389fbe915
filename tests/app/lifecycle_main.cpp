// A test program: the real start-up sequence and signal loop with test components.
//
// Usage: lifecycle_main <config file>. The assembler "builds" mongo, redis, zeebe and mq
// (each announced on standard error as "built <name>"); its release writes
// "release <name>" in reverse order. With LIFECYCLE_FAIL_AT=<name> the build of that
// component fails with "<name>: cannot connect" after releasing what was built before it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {

void Say(FILE* stream, const std::string& text) {
  std::fputs((text + "\n").c_str(), stream);
  std::fflush(stream);
}

morvath::Result<morvath::app::Assembly> Assemble() {
  const char* fail_at = std::getenv("LIFECYCLE_FAIL_AT");
  std::vector<std::string> built;
  auto release = [](std::vector<std::string> names) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) Say(stderr, "release " + *it);
  };
  for (const char* name : {"mongo", "redis", "zeebe", "mq"}) {
    if (fail_at != nullptr && std::string(fail_at) == name) {
      release(built);
      return morvath::Failf("{}: cannot connect", name);
    }
    built.push_back(name);
    Say(stderr, std::string("built ") + name);
  }
  return morvath::app::Assembly{
      .receive_data =
          [] {
            Say(stdout, "receive_data");
            return morvath::Fail("subscription refused");  // ignored by the start-up
          },
      .job_handler = [] { Say(stdout, "job_handler"); },
      .release = morvath::Once([release, built] { release(built); }),
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  morvath::logger::SetVersion("v-test");
  auto ctx = morvath::logger::NewTagContext(morvath::Context::Background(), "__main__");
  auto st = morvath::app::Run(ctx, {morvath::app::SetConfigFile(argv[1]), morvath::app::SetVersion("v-test"),
                                    morvath::app::SetAssembler(Assemble)});
  if (!st) morvath::logger::WithContext(ctx).Log(morvath::logger::kError, st.error().Text());
  return 0;
}
