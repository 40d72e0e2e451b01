/*
 * Holds the steps the BPF loaders share, built only when VARDENO_HAVE_BPF is defined. A
 * LibbpfMessages object holds the `loading` mutex for its life and points libbpf's printer at
 * `keep`, which stores the last non-debug message. loadObject and attachToCgroup then append that
 * message to the `why` they return. openCgroupRoot finds a mount of the whole cgroup v2 tree, or
 * makes a brief one, and returns its directory descriptor. returnFreedMemory purges jemalloc's
 * arenas when jemalloc is linked, and otherwise trims the glibc heap.
 */
#ifdef VARDENO_HAVE_BPF
#include "platform/host/bpf/BpfLoading.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

// jemalloc's control call, where the program is linked with it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace platform::bpf {

namespace {

std::mutex loading;
std::string* kept = nullptr;  // guarded by `loading`

// Debug messages are dropped, and so is anything printed while no LibbpfMessages lives. vsnprintf
// returns the full length, so the min cuts a long message to 511 characters. Trailing newlines go
// so that the text fits inside failure()'s parentheses.
int keep(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || !kept) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return 0;
  std::string text(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) *kept = text;
  return 0;
}

}  // namespace

// lock_ is declared first, so the mutex is taken before libbpf_set_print swaps the printer. Only
// one instance redirects libbpf at a time.
LibbpfMessages::LibbpfMessages() : lock_(loading), previous_(libbpf_set_print(keep)) { kept = &last_; }

// lock_ is released after this body, so the next instance cannot install its printer before the
// earlier one is restored.
LibbpfMessages::~LibbpfMessages() {
  libbpf_set_print(previous_);
  kept = nullptr;
}

std::string failure(const std::string& step, int error, const std::string& detail) {
  // libbpf returns negative codes; both -EINVAL and EINVAL give the same text.
  std::string why = step + ": " + std::strerror(error < 0 ? -error : error);
  if (!detail.empty()) why += " (" + detail + ")";
  return why;
}

int openCgroupRoot(std::string& why) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // "id parent major:minor root mount-point options ... - type source ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    auto dash = line.find(" - ");
    // Only a mount whose root is "/" shows the whole tree. The trailing space in "cgroup2 " keeps
    // cgroup v1 lines from matching.
    if (dash == std::string::npos || root != "/" || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  // With no such mount, one is made in a fresh directory and lazily detached. The open descriptor
  // keeps the tree reachable after umount2 and rmdir.
  char dir[] = "/tmp/vardeno-cgroup2-XXXXXX";
  if (!mkdtemp(dir)) {
    why = failure("no cgroup v2 tree", errno, "");
    return -1;
  }
  int fd = -1;
  if (mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) why = failure("no cgroup v2 tree", errno, "");
    umount2(dir, MNT_DETACH);
  } else {
    why = failure("no cgroup v2 tree: mount", errno, "");
  }
  rmdir(dir);
  return fd;
}

namespace {

// Sets the object's .rodata, which must be exactly `size` bytes.
bool setReadOnlyData(bpf_object* object, const void* data, size_t size) {
  bpf_map* rodata = nullptr;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, object) {
    const char* name = bpf_map__name(map);
    if (name && std::string_view(name).ends_with(".rodata")) rodata = map;
  }
  size_t have = 0;
  // The section is replaced whole, so a configuration of any other size is refused.
  if (!rodata || !bpf_map__initial_value(rodata, &have) || have != size) return false;
  return bpf_map__set_initial_value(rodata, data, size) == 0;
}

}  // namespace

bpf_object* loadObject(const char* name, const unsigned char* bytes, size_t size, const void* config,
                       size_t configSize, const LibbpfMessages& messages, std::string& why) {
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = name);
  bpf_object* object = bpf_object__open_mem(bytes, size, &options);
  if (!object) {
    why = failure("cannot open the BPF object", errno, messages.last());
    return nullptr;
  }
  int error = 0;
  if (!setReadOnlyData(object, config, configSize)) {
    why = "the BPF object has no configuration to set";
  } else if ((error = bpf_object__load(object)) != 0) {
    why = failure("cannot load the BPF programs", error, messages.last());
  } else {
    return object;
  }
  bpf_object__close(object);
  return nullptr;
}

bpf_link* attachToCgroup(bpf_object* object, const char* name, int cgroup, const LibbpfMessages& messages,
                         std::string& why) {
  bpf_program* program = bpf_object__find_program_by_name(object, name);
  bpf_link* link = program ? bpf_program__attach_cgroup(program, cgroup) : nullptr;
  // find_program_by_name leaves errno unset, so ENOENT stands in for it.
  if (!link) why = failure("cannot attach the BPF program", program ? errno : ENOENT, messages.last());
  return link;
}

void returnFreedMemory() {
  // mallctl is a weak symbol: null unless jemalloc is linked.
  if (mallctl) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  } else {
    malloc_trim(0);
  }
}

}  // namespace platform::bpf

#endif
