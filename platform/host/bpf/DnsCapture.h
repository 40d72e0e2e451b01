#pragma once
// Capture of the UDP DNS datagrams of this process's network namespace:
// BPF programs on the cgroup socket-address hooks of the cgroup v2 root (or
// of one cgroup subtree) send every UDP datagram to port 53 to the proxy's
// capture sockets instead (127.0.0.1 and [::1], ports of their own), note
// by socket cookie the destination the program asked, and give that
// address back to the program as the answer's source and as its socket's
// peer; by the source port of each datagram taken, where it was going, for
// originOf(). A socket's notes go at its release. The sockets of this
// process are left alone. Nothing is pinned: the links end with the
// object, or with the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/network/SocketAddress.h"

namespace platform {

class DnsCapture {
 public:
  // The capture sockets: bound, non-blocking, owned by the caller; -1 when
  // that family has none.
  struct Sockets {
    int fd4 = -1;
    int fd6 = -1;
    SocketAddress address4;
    SocketAddress address6;
  };
  // Binds 127.0.0.1:0 and [::1]:0 (where the namespace has IPv6); none
  // bound: both -1, with `why`.
  static Sockets openSockets(std::string& why);

  // Loads the programs for `sockets` and attaches them to `cgroupPath`
  // (empty: the root of the cgroup v2 tree). Null, with `why`, when capture
  // cannot be had.
  static std::unique_ptr<DnsCapture> start(const Sockets& sockets, const std::string& cgroupPath, std::string& why);

  // The destination that the datagram from `client` to a capture socket
  // was sent to (as the program asked it; an IPv4-mapped one as IPv4), read
  // from a shared mapping without a system call; none when not recorded.
  std::optional<SocketAddress> originOf(const SocketAddress& client) const;

  // Stops taking new datagrams (they go where they are sent); answers to
  // those taken still reach their programs as from the resolver asked.
  void stopCapturing();

  // "the machine (network namespace N)" or "cgroup PATH".
  const std::string& scope() const { return scope_; }

  ~DnsCapture();
  DnsCapture(const DnsCapture&) = delete;
  DnsCapture& operator=(const DnsCapture&) = delete;

 private:
  struct Loaded;
  explicit DnsCapture(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
  std::string scope_;
};

}  // namespace platform
