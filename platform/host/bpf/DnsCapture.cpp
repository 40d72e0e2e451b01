/*
 * Opens the loopback UDP sockets that captured DNS datagrams are sent to, then loads the capture
 * BPF object with a config naming those ports, the network namespace and this process, and
 * attaches its programs to a cgroup. start() maps the object's capture_ports array read-only, so
 * originOf() can read, by a client's source port, the destination that client asked, with no
 * system call. The restore hooks attach before any capture hook, and the capture hooks attach from
 * last to first, so no datagram is taken before its address can be given back. Loaded owns the
 * links, the mapping and the object, and stopCapturing() drops only the capture links.
 */
#include "platform/host/bpf/DnsCapture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#ifdef VARDENO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>

#include "platform/host/bpf/BpfLoading.h"
#endif

#include "platform/host/bpf/DnsCaptureMaps.h"
#include "platform/network/SocketBuffers.h"

#ifdef VARDENO_HAVE_BPF
extern "C" const unsigned char vardeno_dns_capture_bpf[];
extern "C" const size_t vardeno_dns_capture_bpf_size;
#endif

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace platform {

namespace {

// Binds an ephemeral port on the loopback address of `family`: the zeroed storage leaves the port
// 0, and getsockname reads back the port the kernel chose into `bound`. On failure the socket is
// closed and -1 returned.
int bindLoopback(int family, SocketAddress& bound) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    close(fd);
    return -1;
  }
  growSocketBuffers(fd);
  bound = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  return fd;
}

}  // namespace

DnsCapture::Sockets DnsCapture::openSockets(std::string& why) {
  Sockets sockets;
  sockets.fd4 = bindLoopback(AF_INET, sockets.address4);
  // errno is saved before the IPv6 attempt overwrites it, so the message reports the IPv4 failure.
  // When only one family fails, `why` stays empty and that family's fd is -1.
  const int error4 = errno;
  sockets.fd6 = bindLoopback(AF_INET6, sockets.address6);
  if (sockets.fd4 < 0 && sockets.fd6 < 0) why = std::string("cannot bind a capture socket on 127.0.0.1: ") + std::strerror(error4);
  return sockets;
}

#ifdef VARDENO_HAVE_BPF

namespace {

// The hooks that take datagrams (and note where they go), then those that
// give the address back.
constexpr const char* kCapturePrograms[] = {"capture_connect4", "capture_connect6", "capture_sendmsg4",
                                            "capture_sendmsg6", "capture_egress"};
constexpr const char* kRestorePrograms[] = {"capture_recvmsg4", "capture_recvmsg6", "capture_getpeername4",
                                            "capture_getpeername6", "capture_release"};
// These counts size the link arrays in Loaded and bound both attach loops in start().
constexpr size_t kCaptureCount = std::size(kCapturePrograms);
constexpr size_t kRestoreCount = std::size(kRestorePrograms);

}  // namespace

// Holds everything start() acquires, so any early return frees exactly what was set up, in the
// destructor's order.
struct DnsCapture::Loaded {
  bpf_object* object = nullptr;
  bpf_link* capture[kCaptureCount] = {};
  bpf_link* restore[kRestoreCount] = {};
  // Read-only view of capture_ports with DNS_CAPTURE_PORT_ENTRIES entries: IPv4 source ports at
  // 0..65535, then IPv6 ones from DNS_CAPTURE_PORTS on.
  dns_capture_port* ports = nullptr;
  static constexpr size_t kPortsSize = DNS_CAPTURE_PORT_ENTRIES * sizeof(dns_capture_port);
  // Destroys only the capture links. The restore links stay, so answers to datagrams already taken
  // still get their source address given back. std::exchange nulls each link, so a later call or
  // the destructor does not destroy it twice.
  void stopCapturing() {
    for (bpf_link*& link : capture)
      if (link) bpf_link__destroy(std::exchange(link, nullptr));
  }
  // Links go first, so no program is attached while the mapping is removed and the object closed.
  ~Loaded() {
    stopCapturing();
    for (bpf_link*& link : restore)
      if (link) bpf_link__destroy(std::exchange(link, nullptr));
    if (ports) munmap(ports, kPortsSize);
    if (object) bpf_object__close(object);
  }
};

std::unique_ptr<DnsCapture> DnsCapture::start(const Sockets& sockets, const std::string& cgroupPath,
                                              std::string& why) {
  // Without at least one capture socket there is neither a port to redirect to nor a socket to
  // read the namespace cookie from.
  if (sockets.fd4 < 0 && sockets.fd6 < 0) {
    why = "no capture socket";
    return nullptr;
  }
  dns_capture_config config{};
  {
    // Both sockets live in the same network namespace, so either one yields the cookie.
    const int probe = sockets.fd4 >= 0 ? sockets.fd4 : sockets.fd6;
    socklen_t length = sizeof config.netns_cookie;
    if (getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &config.netns_cookie, &length) != 0) {
      why = bpf::failure("cannot read the network namespace's cookie", errno, "");
      return nullptr;
    }
  }
  // The programs compare this with the sender's process id to leave the proxy's own sockets alone.
  config.proxy_tgid = static_cast<uint32_t>(getpid());
  // In a PID namespace of its own, getpid() is not the id the kernel's
  // helpers give: the programs ask for the id in this namespace.
  constexpr uint64_t kInitialPidNamespace = 0xEFFFFFFCu;
  // When the pid namespace inode differs from the initial one, its device and inode go into the
  // config so the programs ask for the id in this namespace. Otherwise both stay 0.
  if (struct stat ns{}; stat("/proc/self/ns/pid", &ns) != 0) {
    why = bpf::failure("cannot read this process's PID namespace", errno, "");
    return nullptr;
  } else if (ns.st_ino != kInitialPidNamespace) {
    config.pidns_dev = ns.st_dev;
    config.pidns_ino = ns.st_ino;
  }
  // A 0 port tells the programs that this family has no capture socket.
  config.port4 = sockets.fd4 >= 0 ? sockets.address4.port() : 0;
  config.port6 = sockets.fd6 >= 0 ? sockets.address6.port() : 0;

  bpf::LibbpfMessages messages;
  // Created before loading, so every later failure is undone by its destructor when null is
  // returned.
  auto loaded = std::make_unique<Loaded>();
  loaded->object = bpf::loadObject("dns_capture", vardeno_dns_capture_bpf, vardeno_dns_capture_bpf_size, &config,
                                   sizeof config, messages, why);
  if (loaded->object) {
    int cgroup = -1;
    if (cgroupPath.empty()) {
      cgroup = bpf::openCgroupRoot(why);
    } else {
      cgroup = open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (cgroup < 0) why = bpf::failure("cannot open the cgroup " + cgroupPath, errno, "");
    }
    // The map is looked up only when a cgroup is open, so `why` keeps the first failure's message.
    bpf_map* ports = cgroup >= 0 ? bpf_object__find_map_by_name(loaded->object, "capture_ports") : nullptr;
    if (cgroup >= 0 && !ports) why = "the BPF object has no map capture_ports";
    if (ports) {
      // Mapped before its hook writes it.
      void* mapped = mmap(nullptr, Loaded::kPortsSize, PROT_READ, MAP_SHARED, bpf_map__fd(ports), 0);
      if (mapped == MAP_FAILED) why = bpf::failure("cannot map the capture record", errno, "");
      else loaded->ports = static_cast<dns_capture_port*>(mapped);
    }
    // The address is given back before any datagram is taken.
    for (size_t i = 0; i < kRestoreCount && loaded->ports && why.empty(); ++i)
      loaded->restore[i] = bpf::attachToCgroup(loaded->object, kRestorePrograms[i], cgroup, messages, why);
    // The egress record before the hooks that send datagrams its way.
    for (size_t i = kCaptureCount; i-- > 0 && loaded->ports && why.empty();)
      loaded->capture[i] = bpf::attachToCgroup(loaded->object, kCapturePrograms[i], cgroup, messages, why);
    if (cgroup >= 0) close(cgroup);  // the links hold the cgroup
  }
  bpf::returnFreedMemory();
  // Any message left in `why` by a step fails the start, even when the object loaded.
  if (!why.empty()) return nullptr;
  std::unique_ptr<DnsCapture> capture(new DnsCapture(std::move(loaded)));
  capture->scope_ = cgroupPath.empty() ? "every process of this network namespace (cgroup v2 root)"
                                       : "the processes of cgroup " + cgroupPath + " in this network namespace";
  return capture;
}

void DnsCapture::stopCapturing() { loaded_->stopCapturing(); }

// Reads a seqlock-style entry. For an IPv4 client on port 5353 it uses entry 5353; an IPv6 client
// on the same port uses 65536 + 5353 = 70889.
std::optional<SocketAddress> DnsCapture::originOf(const SocketAddress& client) const {
  const bool ipv6 = client.family() == AF_INET6;
  if (!loaded_->ports || (!ipv6 && client.family() != AF_INET)) return std::nullopt;
  uint32_t from[4] = {};
  if (ipv6) std::memcpy(from, &reinterpret_cast<const sockaddr_in6*>(client.sockaddrPtr())->sin6_addr, 16);
  else std::memcpy(from, &reinterpret_cast<const sockaddr_in*>(client.sockaddrPtr())->sin_addr, 4);
  const dns_capture_port& entry = loaded_->ports[(ipv6 ? DNS_CAPTURE_PORTS : 0) + client.port()];
  const uint64_t seq = __atomic_load_n(&entry.seq, __ATOMIC_ACQUIRE);
  // A seq of 0 means the entry was never written, and an odd seq means a write is in progress.
  if (seq == 0 || (seq & 1)) return std::nullopt;  // never written, or being written
  uint32_t source[4], address[4];
  for (size_t i = 0; i < 4; ++i) {
    source[i] = __atomic_load_n(&entry.source[i], __ATOMIC_RELAXED);
    address[i] = __atomic_load_n(&entry.origin.address[i], __ATOMIC_RELAXED);
  }
  const uint64_t cookie = __atomic_load_n(&entry.cookie, __ATOMIC_RELAXED);
  const uint16_t port = __atomic_load_n(&entry.origin.port, __ATOMIC_RELAXED);
  const uint16_t family = __atomic_load_n(&entry.origin.family, __ATOMIC_RELAXED);
  // The fence keeps the relaxed field reads before the second read of seq. A changed seq means the
  // fields may mix two writes.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&entry.seq, __ATOMIC_RELAXED) != seq) return std::nullopt;  // written meanwhile
  // No socket (released), or another host's datagram from the port.
  if (cookie == 0 || std::memcmp(source, from, sizeof from) != 0) return std::nullopt;
  sockaddr_storage storage{};
  // ::ffff:a.b.c.d has words 0 and 1 zero and word 2 equal to 0xffff (network order). It is
  // returned as AF_INET with word 3 as the address.
  const bool mapped = family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
  if (family == AF_INET || mapped) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = mapped ? address[3] : address[0];
    // The recorded port is already in network order, so it is copied without conversion.
    in->sin_port = port;
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof *in);
  }
  // Any family other than AF_INET or AF_INET6 is treated as not recorded.
  if (family != AF_INET6) return std::nullopt;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, address, 16);
  in6->sin6_port = port;
  return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof *in6);
}

#else

// Without libbpf, start always fails with a reason and originOf always returns none.
struct DnsCapture::Loaded {};

std::unique_ptr<DnsCapture> DnsCapture::start(const Sockets&, const std::string&, std::string& why) {
  why = "built without libbpf";
  return nullptr;
}

void DnsCapture::stopCapturing() {}

std::optional<SocketAddress> DnsCapture::originOf(const SocketAddress&) const { return std::nullopt; }

#endif

DnsCapture::DnsCapture(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
DnsCapture::~DnsCapture() = default;

}  // namespace platform
