#pragma once
// Descriptors in tests: how many this process has open, and a shortage.
//
// DescriptorsUsedUp lowers the soft descriptor limit to the lowest free descriptor, so that
// the next open or accept fails with EMFILE, until dropped; with `spare`,
// that many more opens succeed first. A descriptor that another thread
// closes meanwhile frees a slot below the limit: set it up while no other
// thread holds one for a moment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace testing_support {

// Descriptors open in this process, counted the same way each time (the
// count includes the directory's own entries): for comparing two counts.
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Not dup(0): standard input may be closed.
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = saved_;
    if (lowest >= 0) {
      close(lowest);
      lowered.rlim_cur = static_cast<rlim_t>(lowest + spare);
    }
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsUsedUp() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace testing_support
