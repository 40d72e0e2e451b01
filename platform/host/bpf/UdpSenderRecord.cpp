/*
 * Keeps the kernel's record of which process last connected or sent on each UDP socket. It loads
 * the udp_senders BPF object, attaches its recording hooks to the cgroup v2 root and, where
 * possible, a release and egress pair that fill a per-port array mapped read-only here.
 * lastSender() looks up the map by socket cookie with a system call. portSender() reads the mapped
 * array using a sequence counter. shared() loads one record per process on its first call and
 * reads leaveOutThisProcess() only then; load() gives an independent record.
 */
#include "platform/host/bpf/UdpSenderRecord.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#ifdef VARDENO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/bpf/BpfLoading.h"
#endif

#include "platform/host/bpf/UdpSenders.h"

#ifdef VARDENO_HAVE_BPF
extern "C" const unsigned char vardeno_udp_senders_bpf[];
extern "C" const size_t vardeno_udp_senders_bpf_size;
#endif

namespace platform {

#ifdef VARDENO_HAVE_BPF

// The hooks that record senders.
constexpr const char* kRecordPrograms[] = {"udp4_sendmsg", "udp6_sendmsg", "udp4_connect", "udp6_connect"};
// Records by local port: its entries are cleared on release, so only with it.
constexpr const char* kReleaseProgram = "udp_release";
constexpr const char* kPortProgram = "udp_egress";
constexpr size_t kRecordCount = std::size(kRecordPrograms);

struct UdpSenderRecord::Loaded {
  bpf_object* object = nullptr;
  // Slots 0..kRecordCount-1 hold the recording hooks, kRecordCount the release hook and
  // kRecordCount+1 the egress hook.
  bpf_link* links[kRecordCount + 2] = {};
  // The senders by local port, where its hooks attached.
  udp_port_sender* ports = nullptr;
  static constexpr size_t kPortsSize = UDP_PORT_SENDERS * sizeof(udp_port_sender);
  ~Loaded() {
    // The links first: no program writes the mappings once they are gone.
    for (bpf_link*& link : links)
      if (link) bpf_link__destroy(std::exchange(link, nullptr));
    if (ports) munmap(ports, kPortsSize);
    if (object) bpf_object__close(object);
  }
};

namespace {

// Read once, inside shared()'s call_once, so setting it later has no effect.
std::atomic<bool> leaveOutSelf{false};

}  // namespace

void UdpSenderRecord::leaveOutThisProcess() { leaveOutSelf = true; }

// Only the recording hooks and the udp_senders map are required. When the port hooks cannot
// attach, `ports` stays null and portSender() returns none, but load still succeeds.
std::shared_ptr<UdpSenderRecord> UdpSenderRecord::load(std::string& reason, uint32_t unrecordedTgid) {
  bpf::LibbpfMessages messages;
  auto loaded = std::make_unique<Loaded>();
  // Its only configuration: the process the programs leave out (0: none).
  loaded->object = bpf::loadObject("udp_senders", vardeno_udp_senders_bpf, vardeno_udp_senders_bpf_size,
                                   &unrecordedTgid, sizeof unrecordedTgid, messages, reason);
  if (int cgroup = loaded->object ? bpf::openCgroupRoot(reason) : -1; cgroup >= 0) {
    for (size_t i = 0; i < kRecordCount && reason.empty(); ++i)
      loaded->links[i] = bpf::attachToCgroup(loaded->object, kRecordPrograms[i], cgroup, messages, reason);
    // The record by port, where its hooks attach (owners are otherwise
    // looked up through sock_diag for every flow).
    bpf_map* ports = reason.empty() ? bpf_object__find_map_by_name(loaded->object, "udp_port_senders") : nullptr;
    bpf_program* release = ports ? bpf_object__find_program_by_name(loaded->object, kReleaseProgram) : nullptr;
    bpf_program* egress = ports ? bpf_object__find_program_by_name(loaded->object, kPortProgram) : nullptr;
    // The release hook is attached before egress, so every entry egress writes can be cleared when
    // its socket is released.
    if (release && egress) loaded->links[kRecordCount] = bpf_program__attach_cgroup(release, cgroup);
    if (loaded->links[kRecordCount]) {
      // Mapped before the hook writes it: a mapping that fails leaves it detached.
      void* mapped = mmap(nullptr, Loaded::kPortsSize, PROT_READ, MAP_SHARED, bpf_map__fd(ports), 0);
      if (mapped != MAP_FAILED) {
        loaded->links[kRecordCount + 1] = bpf_program__attach_cgroup(egress, cgroup);
        if (loaded->links[kRecordCount + 1]) loaded->ports = static_cast<udp_port_sender*>(mapped);
        else munmap(mapped, Loaded::kPortsSize);
      }
    }
    close(cgroup);  // the links hold the cgroup
  }
  bpf::returnFreedMemory();
  if (!reason.empty()) return nullptr;
  // The map fd belongs to the object and stays valid as long as loaded_ keeps the object open.
  bpf_map* map = bpf_object__find_map_by_name(loaded->object, "udp_senders");
  if (!map) {
    reason = "the BPF object has no map udp_senders";
    return nullptr;
  }
  const int fd = bpf_map__fd(map);
  std::shared_ptr<UdpSenderRecord> record(new UdpSenderRecord(std::move(loaded)));
  record->mapFd_ = fd;
  return record;
}

// A failure is cached as well: later calls get the same reason with no retry.
std::shared_ptr<UdpSenderRecord> UdpSenderRecord::shared(std::string& why) {
  static std::once_flag once;
  static std::shared_ptr<UdpSenderRecord> record;
  static std::string reason;
  std::call_once(once, [] { record = load(reason, leaveOutSelf ? static_cast<uint32_t>(getpid()) : 0); });
  if (!record) why = reason;
  return record;
}

std::optional<UdpSenderRecord::Sender> UdpSenderRecord::lastSender(uint64_t cookie) const {
  udp_sender value{};
  // A nonzero return covers a cookie never recorded and an entry evicted from the LRU map.
  if (bpf_map_lookup_elem(mapFd_, &cookie, &value) != 0) return std::nullopt;
  return Sender{value.tgid, value.tid, value.boottime, value.exec_id};
}

std::optional<UdpSenderRecord::Sender> UdpSenderRecord::portSender(bool ipv6, uint16_t port,
                                                                    const void* address) const {
  if (!loaded_->ports) return std::nullopt;
  // IPv6 ports follow the IPv4 ones: port 53 over IPv6 is entry UDP_PORTS + 53.
  udp_port_sender& entry = loaded_->ports[(ipv6 ? UDP_PORTS : 0) + port];
  const uint64_t seq = __atomic_load_n(&entry.seq, __ATOMIC_ACQUIRE);
  if (seq & 1) return std::nullopt;  // being written
  // Each field read with acquire: the second read of `seq` cannot come before them.
  const uint64_t cookie = __atomic_load_n(&entry.cookie, __ATOMIC_ACQUIRE);
  Sender sender;
  sender.tgid = __atomic_load_n(&entry.sender.tgid, __ATOMIC_ACQUIRE);
  sender.tid = __atomic_load_n(&entry.sender.tid, __ATOMIC_ACQUIRE);
  sender.boottime = __atomic_load_n(&entry.sender.boottime, __ATOMIC_ACQUIRE);
  sender.execId = __atomic_load_n(&entry.sender.exec_id, __ATOMIC_ACQUIRE);
  uint32_t from[4];
  for (size_t i = 0; i < 4; ++i) from[i] = __atomic_load_n(&entry.address[i], __ATOMIC_ACQUIRE);
  const uint32_t shared = __atomic_load_n(&entry.shared, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&entry.seq, __ATOMIC_RELAXED) != seq) return std::nullopt;  // written meanwhile
  // A nonzero `shared` marks a port that more than one socket sent from. A zero cookie or tgid
  // marks an entry that was released or never written.
  if (shared || cookie == 0 || sender.tgid == 0) return std::nullopt;
  uint32_t asked[4] = {};
  // For IPv4 only 4 bytes are copied and the rest stay zero, so the comparison requires the stored
  // address to be zero after its first word.
  std::memcpy(asked, address, ipv6 ? 16 : 4);
  if (std::memcmp(asked, from, sizeof from) != 0) return std::nullopt;
  return sender;
}

#else

// Without libbpf, load and shared always fail with a reason, and the lookups return none.
struct UdpSenderRecord::Loaded {};

std::optional<UdpSenderRecord::Sender> UdpSenderRecord::portSender(bool, uint16_t, const void*) const {
  return std::nullopt;
}

void UdpSenderRecord::leaveOutThisProcess() {}

std::shared_ptr<UdpSenderRecord> UdpSenderRecord::load(std::string& why, uint32_t) {
  why = "built without libbpf";
  return nullptr;
}

std::shared_ptr<UdpSenderRecord> UdpSenderRecord::shared(std::string& why) { return load(why, 0); }

std::optional<UdpSenderRecord::Sender> UdpSenderRecord::lastSender(uint64_t) const { return std::nullopt; }

#endif

UdpSenderRecord::UdpSenderRecord(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
UdpSenderRecord::~UdpSenderRecord() = default;

}  // namespace platform
