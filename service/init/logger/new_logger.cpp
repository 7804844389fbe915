/*
 * Applies the configured level, form and output to the process-wide logger and hands back the
 * function that closes a log file it opened.
 */
#include "service/init/logger/new_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "service/logger/logger.h"

namespace morvath::logger {
Result<ReleaseFunc> NewLogger(const config::Log& settings) {
  SetLevel(static_cast<uint32_t>(settings.Level));
  SetFormatter(settings.Format);

  if (settings.Output == "stdout") {
    SetOutput(Stdout());
  } else if (settings.Output == "stderr") {
    SetOutput(Stderr());
  } else if (settings.Output == "file" && !settings.OutputFile.empty()) {
    const std::string& path = settings.OutputFile;
    // Missing directories are created with mode 0777 before the umask; a failure here is
    // left to the open below.
    std::error_code ignored;
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ignored);
    // O_APPEND puts each write at the file's current end, so a restart keeps earlier entries.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
    auto sink = std::make_shared<FdSink>(fd, /*owned=*/true, path);
    SetOutput(sink);
    // The closure shares ownership of the sink, so the sink still exists at release even if the
    // logger has since moved to another output.
    return Once([sink] { sink->Close(); });
  }
  return ReleaseFunc([] {});
}

}  // namespace morvath::logger
