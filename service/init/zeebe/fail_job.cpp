/*
 * Sends the fail command with one retry fewer: a job activated with 3 retries is reported with 2.
 */
#include "service/init/zeebe/job.h"

namespace morvath::zeebe {

Status FailJobText(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::string& message) {
  if (auto st = client.FailJob(ctx, job.Key, job.Retries - 1, message); !st) {
    return Fail(st.error().Wrap(fmt::format("fail job {}: ", job.Key)));
  }
  return Ok();
}

}  // namespace morvath::zeebe
