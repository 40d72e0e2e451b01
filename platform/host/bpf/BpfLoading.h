#pragma once
// What the host's BPF loaders share: libbpf's last message for the reason
// of a failure, the root of the cgroup v2 tree, loading an embedded object
// with its configuration, and attaching its programs. Built only with libbpf.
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

// Opens the object embedded in the program as `bytes`, sets its .rodata
// (exactly `configSize` bytes) to `config` and loads it; null with `why`
// set when a step fails.
bpf_object* loadObject(const char* name, const unsigned char* bytes, size_t size, const void* config,
                       size_t configSize, const LibbpfMessages& messages, std::string& why);

// Attaches the object's program `name` to `cgroup`; null with `why` set.
bpf_link* attachToCgroup(bpf_object* object, const char* name, int cgroup, const LibbpfMessages& messages,
                         std::string& why);

// Hands the heap's free pages back to the system. libbpf parses the
// kernel's whole BTF (about 10 MiB) to relocate a program and frees it once
// loaded; the allocator would otherwise keep those pages for good.
void returnFreedMemory();

}  // namespace platform::bpf
