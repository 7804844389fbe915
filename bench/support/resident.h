// Resident memory of the benchmark process, read from /proc/self/statm.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace morvath::bench {

// Resident bytes of this process; -1 when /proc cannot be read.
inline long ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace morvath::bench
