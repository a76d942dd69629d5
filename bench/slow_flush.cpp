// A disk that flushes slowly, for the benchmark: preloaded (LD_PRELOAD), it
// makes every fsync, fdatasync and syncfs sleep KELVOR_BENCH_FLUSH_MS
// milliseconds (a fraction too) before the real call, as a laptop's SSD
// (2-10 ms) or a hard disk takes to empty its cache. Nothing else changes.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

namespace {

void wait_as_a_disk() {
  static const double ms = [] {
    const char* setting = getenv("KELVOR_BENCH_FLUSH_MS");
    return setting ? atof(setting) : 0.0;
  }();
  if (ms <= 0) return;
  long long ns = static_cast<long long>(ms * 1e6);
  timespec t = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&t, &t) != 0) {
  }
}

using flush_call = int (*)(int);

int slowly(const char* name, int fd) {
  wait_as_a_disk();
  return reinterpret_cast<flush_call>(dlsym(RTLD_NEXT, name))(fd);
}

}  // namespace

extern "C" {
int fsync(int fd) { return slowly("fsync", fd); }
int fdatasync(int fd) { return slowly("fdatasync", fd); }
int syncfs(int fd) { return slowly("syncfs", fd); }
}
