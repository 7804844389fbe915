// A test program: the real start-up sequence, signal loop and stop sequence with test
// components.
//
// Usage: lifecycle_main <config file>. The assembler "builds" mongo, redis, zeebe and mq
// (each announced on standard error as "built <name>"); the stop sequence writes
// "release <name>" in reverse order. Knobs (environment):
//   LIFECYCLE_FAIL_AT=<name>  the build of that component fails with "<name>: cannot connect"
//                             after releasing what was built before it;
//   LIFECYCLE_SLOW_AT=<name>  the build of that component waits up to 30 s for the start-up's
//                             cancellation ("building <name>" is announced when it begins);
//   LIFECYCLE_STUCK_AT=<name> the build of that component takes 30 s whatever happens;
//   LIFECYCLE_JOB_SECONDS=<s> one job is in hand from the worker's start and takes s seconds:
//                             the drain waits for it until its deadline and reports it
//                             abandoned when it is still running then.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

void Say(FILE* stream, const std::string& text) {
  std::fputs((text + "\n").c_str(), stream);
  std::fflush(stream);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

morvath::Result<morvath::app::Assembly> Assemble(const morvath::app::AssemblyInput& in) {
  const std::string fail_at = Env("LIFECYCLE_FAIL_AT");
  const std::string slow_at = Env("LIFECYCLE_SLOW_AT");
  const std::string stuck_at = Env("LIFECYCLE_STUCK_AT");
  std::vector<morvath::app::ReleaseStep> steps;  // release order
  auto release_all = [&steps] {
    for (auto& step : steps) step.release();
  };
  for (const char* name : {"mongo", "redis", "zeebe", "mq"}) {
    if (fail_at == name) {
      release_all();
      return morvath::Failf("{}: cannot connect", name);
    }
    if (slow_at == name || stuck_at == name) {
      Say(stderr, std::string("building ") + name);
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < until && (stuck_at == name || !in.ctx.Done())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (auto st = in.ctx.Err(); !st) {
      release_all();
      return morvath::Fail(st.error());
    }
    Say(stderr, std::string("built ") + name);
    const bool used_by_jobs = std::string(name) != "mq";
    steps.insert(steps.begin(),
                 {name, morvath::Once([n = std::string(name)] { Say(stderr, "release " + n); }), used_by_jobs});
  }
  const std::string job_seconds = Env("LIFECYCLE_JOB_SECONDS");
  const auto job_ends = Clock::now() + std::chrono::seconds(job_seconds.empty() ? 0 : std::atoi(job_seconds.c_str()));
  return morvath::app::Assembly{
      .receive_data =
          [] {
            Say(stdout, "receive_data");
            return morvath::Fail("subscription refused");  // ignored by the start-up
          },
      .job_handler = [] { Say(stdout, "job_handler"); },
      .drain =
          [job_ends](Clock::time_point deadline) {
            Say(stderr, "drain");
            std::this_thread::sleep_until(std::min(job_ends, deadline));
            return job_ends > deadline ? 1 : 0;
          },
      .checks = {},
      .release = steps,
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
  std::fflush(stderr);
  return st ? 0 : 1;
}
