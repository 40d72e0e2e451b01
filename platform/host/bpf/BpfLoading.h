#pragma once
// What the host's BPF loaders share: libbpf's last message for the reason
// of a failure, the root of the cgroup v2 tree, and read-only data set
// before an object is loaded. Built only with libbpf.
#include <bpf/libbpf.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace platform::bpf {

// While it lives, libbpf's warnings are kept (the last one) instead of
// printed; one at a time in the process.
class LibbpfMessages {
 public:
  LibbpfMessages();
  ~LibbpfMessages();
  LibbpfMessages(const LibbpfMessages&) = delete;
  LibbpfMessages& operator=(const LibbpfMessages&) = delete;
  const std::string& last() const { return last_; }

 private:
  std::unique_lock<std::mutex> lock_;
  libbpf_print_fn_t previous_;
  std::string last_;
};

// "step: strerror(error) (detail)".
std::string failure(const std::string& step, int error, const std::string& detail);

// The root of the cgroup v2 tree (as this process's cgroup namespace sees
// it): where it is mounted whole, else a mount of our own, taken away again
// once opened. -1 with `why` set when there is none.
int openCgroupRoot(std::string& why);

// Sets the object's .rodata, which must be exactly `size` bytes.
bool setReadOnlyData(bpf_object* object, const void* data, size_t size);

// Hands the heap's free pages back to the system. libbpf parses the
// kernel's whole BTF (about 10 MiB) to relocate a program and frees it once
// loaded; the allocator would otherwise keep those pages for good.
void returnFreedMemory();

}  // namespace platform::bpf
