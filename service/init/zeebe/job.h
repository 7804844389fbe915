// Jobs handed out by the workflow engine's gateway and the commands that end them.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "service/util/context.h"
#include "service/util/result.h"

namespace morvath::zeebe {

// One activated job as the gateway delivers it.
struct ActivatedJob {
  int64_t Key = 0;
  std::string Type;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  int32_t ProcessDefinitionVersion = 0;
  int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON object of strings
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;
  std::string Variables;  // JSON object
};

// Issues job commands. Thread-safe: shared by all handler tasks.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Completes the job; `variables_json` is one JSON object text.
  virtual Status CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables_json) = 0;
  // Fails the job with the remaining `retries` and `error_message` as it stands.
  virtual Status FailJob(const Context& ctx, int64_t job_key, int32_t retries, const std::string& error_message) = 0;
  // What the job client is, for trace lines (never credentials).
  virtual std::string Describe() const = 0;
};

// A job handler of a worker: called once per activated job.
using JobHandler = std::function<void(JobClient& client, const ActivatedJob& job)>;

// Fails `job` with retries minus one and `message` as it is; a failed send gives
// "fail job <key>: <error>".
Status FailJobText(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::string& message);
// FailJobText with the message formatted from `format` and `args`.
template <class... A>
Status FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, fmt::format_string<A...> format,
               A&&... args) {
  return FailJobText(ctx, client, job, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace morvath::zeebe
