// What the DNS capture programs share with the proxy.
#pragma once
#ifdef __cplusplus
#include <cstdint>
typedef uint16_t dns_capture_u16;
typedef uint32_t dns_capture_u32;
typedef uint64_t dns_capture_u64;
#else
typedef __u16 dns_capture_u16;
typedef __u32 dns_capture_u32;
typedef __u64 dns_capture_u64;
#endif

#define DNS_CAPTURE_ORIGINS 65536
#define DNS_CAPTURE_PORTS 65536
// Entries of the map "capture_ports": the IPv4 source ports, then the IPv6 ones.
#define DNS_CAPTURE_PORT_ENTRIES (2 * DNS_CAPTURE_PORTS)

// Set before the programs load (the object's read-only data).
struct dns_capture_config {
  dns_capture_u64 netns_cookie;  // the network namespace captured
  // The proxy's PID namespace (its nsfs device and inode) where it is not
  // the initial one: `proxy_tgid` is its process id there. 0: the initial.
  dns_capture_u64 pidns_dev;
  dns_capture_u64 pidns_ino;
  dns_capture_u32 proxy_tgid;    // the proxy's sockets are left alone
  dns_capture_u16 port4;         // the proxy's capture socket on 127.0.0.1 (host order; 0: none)
  dns_capture_u16 port6;         // the proxy's capture socket on [::1] (host order; 0: none)
};

// The destination a socket asked, by socket cookie (map "capture_origins").
// An IPv4 destination is in address[0]; `family` is AF_INET or AF_INET6
// (an IPv4-mapped address stays AF_INET6).
struct dns_capture_origin {
  dns_capture_u32 address[4];  // network order
  dns_capture_u16 port;        // network order
  dns_capture_u16 family;
  // The local port its captured datagrams left from (host order; 0: none
  // yet), for its release to clear.
  dns_capture_u32 source_port;
};

// By the source port of the last captured datagram that left it: where it
// was going. Written as the datagram leaves; `seq` is odd while the entry
// is written. `cookie` is the socket's, 0 once it is released. `source` is
// the datagram's source address (network order; IPv4 in the first word),
// which the reader checks.
struct dns_capture_port {
  dns_capture_u64 seq;
  dns_capture_u64 cookie;
  dns_capture_u32 source[4];
  struct dns_capture_origin origin;
};
