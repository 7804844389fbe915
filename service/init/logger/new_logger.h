// Sets the process-wide logger up from the configuration's Log record.
#pragma once

#include "service/config/config.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::logger {

// Applies `settings` to the process-wide logger:
//   Level      stored as an unsigned 32-bit level (a negative number lets everything through);
//   Format     "json" selects the JSON form, any other text the text form (exact match);
//   Output     "stdout" / "stderr"; "file" with a non-empty OutputFile appends to that file
//              (its directory is created first, 0777 before the umask; the file is created
//              0666); any other text, or "file" without OutputFile, keeps the current output.
// Level and form are applied first, so they stay applied when the file cannot be opened;
// that failure ("open <path>: <reason>") is the only error, and then no release function
// is returned. The release function closes the log file it opened (entries logged after it
// fail with "Failed to write to log, ..." on standard error) and otherwise does nothing;
// it is idempotent. Call on the main task during start-up.
Result<ReleaseFunc> NewLogger(const config::Log& settings);

}  // namespace morvath::logger
