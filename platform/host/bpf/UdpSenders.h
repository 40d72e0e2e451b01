// The record of UDP senders that the BPF program keeps and the proxy reads.
#pragma once
#ifdef __cplusplus
#include <cstdint>
typedef uint32_t udp_senders_u32;
typedef uint64_t udp_senders_u64;
#else
typedef __u32 udp_senders_u32;
typedef __u64 udp_senders_u64;
#endif

#define UDP_SENDERS_MAX_ENTRIES 65536

#define UDP_PORTS 65536

// Entries of the map "udp_port_senders": the IPv4 local ports, then the
// IPv6 ones.
#define UDP_PORT_SENDERS (2 * UDP_PORTS)

// Value of the map "udp_senders", keyed by socket cookie (u64): the process
// that last connected the socket or sent on it.
struct udp_sender {
  udp_senders_u32 tgid;      // the sending process
  udp_senders_u32 tid;       // the thread that sent
  udp_senders_u64 boottime;  // when it was recorded, ns since boot: a process started later is not it
  udp_senders_u64 exec_id;   // the process's count of execs: another executable is another sender
};

// Value of the map "udp_port_senders", written when a datagram leaves a
// local port: the socket it left from, that socket's sender and the
// datagram's source address (network order; IPv4 in the first word). `seq`
// is odd while the entry is written. `shared` is set, for good, once a
// datagram leaves the port from another socket than the one recorded (or
// while the entry is written): the port's datagrams may be any of theirs.
// `cookie` is 0 when no socket is recorded (none sent, or it was released),
// `sender.tgid` 0 when the socket's sender is not recorded.
struct udp_port_sender {
  udp_senders_u64 seq;
  udp_senders_u64 cookie;
  udp_senders_u32 shared;
  udp_senders_u32 reserved;
  struct udp_sender sender;
  udp_senders_u32 address[4];
};
