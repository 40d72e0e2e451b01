// Delivers the UDP DNS datagrams of one network namespace to the proxy,
// whatever resolver they were sent to, and gives the programs back the
// address they asked. Cgroup socket-address hooks:
// - connect4/6 and sendmsg4/6: a UDP destination on port 53 is noted by
//   socket cookie and replaced by the proxy's capture socket (127.0.0.1 or
//   [::1]; an IPv4-mapped destination on a dual-stack socket by
//   ::ffff:127.0.0.1, or by 127.0.0.1 where the kernel sends it as IPv4);
// - recvmsg4/6 and getpeername4/6: the capture socket's address is given
//   back as the destination noted for the socket;
// - egress: a captured datagram notes, by its source port, where it was
//   going, for the proxy to read from a shared mapping;
// - sock_release: a socket's notes go with it.
// Other ports, TCP, other network namespaces and the proxy's own process
// leave at the first checks.
#include <linux/types.h>
#include <linux/bpf.h>
#include <linux/in.h>
#include <linux/if_ether.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "DnsCaptureMaps.h"

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

const volatile struct dns_capture_config config = {};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, DNS_CAPTURE_ORIGINS);
  __type(key, __u64);
  __type(value, struct dns_capture_origin);
} capture_origins SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, DNS_CAPTURE_PORT_ENTRIES);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, struct dns_capture_port);
} capture_ports SEC(".maps");

#define LOOPBACK4 bpf_htonl(0x7f000001)
#define DNS_PORT bpf_htons(53)

// The calling process's id as the proxy sees ids (0: none there).
static __always_inline __u32 current_tgid(void) {
  if (config.pidns_ino == 0) return bpf_get_current_pid_tgid() >> 32;
  struct bpf_pidns_info ns = {};
  if (bpf_get_ns_current_pid_tgid(config.pidns_dev, config.pidns_ino, &ns, sizeof ns) != 0) return 0;
  return ns.tgid;
}

static __always_inline int in_scope(struct bpf_sock_addr *ctx) {
  if (bpf_get_netns_cookie(ctx) != config.netns_cookie) return 0;
  return current_tgid() != config.proxy_tgid;
}

static __always_inline void note(struct bpf_sock_addr *ctx, const __u32 address[4], __u16 family) {
  struct dns_capture_origin origin = {};
  origin.address[0] = address[0];
  origin.address[1] = address[1];
  origin.address[2] = address[2];
  origin.address[3] = address[3];
  origin.port = DNS_PORT;
  origin.family = family;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  bpf_map_update_elem(&capture_origins, &cookie, &origin, BPF_ANY);
}

// An IPv4 destination (an IPv4 socket's, or a dual-stack socket's mapped
// one that the kernel sends as IPv4).
static __always_inline int capture4(struct bpf_sock_addr *ctx) {
  if (ctx->user_port != DNS_PORT || config.port4 == 0 || !in_scope(ctx)) return 1;
  __u32 address[4] = {ctx->user_ip4, 0, 0, 0};
  note(ctx, address, AF_INET);
  ctx->user_ip4 = LOOPBACK4;
  ctx->user_port = bpf_htons(config.port4);
  return 1;
}

static __always_inline int is_mapped(__u32 a0, __u32 a1, __u32 a2) {
  return a0 == 0 && a1 == 0 && a2 == bpf_htonl(0xffff);
}

static __always_inline int capture6(struct bpf_sock_addr *ctx) {
  if (ctx->user_port != DNS_PORT || !in_scope(ctx)) return 1;
  __u32 address[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (is_mapped(address[0], address[1], address[2])) {
    if (config.port4 == 0) return 1;
    note(ctx, address, AF_INET6);
    ctx->user_ip6[3] = LOOPBACK4;  // ::ffff:127.0.0.1
    ctx->user_port = bpf_htons(config.port4);
    return 1;
  }
  if (config.port6 == 0) return 1;
  note(ctx, address, AF_INET6);
  ctx->user_ip6[0] = 0;
  ctx->user_ip6[1] = 0;
  ctx->user_ip6[2] = 0;
  ctx->user_ip6[3] = bpf_htonl(1);
  ctx->user_port = bpf_htons(config.port6);
  return 1;
}

SEC("cgroup/connect4")
int capture_connect4(struct bpf_sock_addr *ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  return capture4(ctx);
}

SEC("cgroup/connect6")
int capture_connect6(struct bpf_sock_addr *ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  return capture6(ctx);
}

SEC("cgroup/sendmsg4")
int capture_sendmsg4(struct bpf_sock_addr *ctx) { return capture4(ctx); }

SEC("cgroup/sendmsg6")
int capture_sendmsg6(struct bpf_sock_addr *ctx) { return capture6(ctx); }

// The capture socket's address, seen as a datagram's source or a peer, is
// given back as the destination the socket asked.
static __always_inline int restore4(struct bpf_sock_addr *ctx) {
  if (ctx->user_port != bpf_htons(config.port4) || ctx->user_ip4 != LOOPBACK4 || config.port4 == 0) return 1;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct dns_capture_origin *origin = bpf_map_lookup_elem(&capture_origins, &cookie);
  if (!origin) return 1;
  if (origin->family == AF_INET) ctx->user_ip4 = origin->address[0];
  else if (is_mapped(origin->address[0], origin->address[1], origin->address[2])) ctx->user_ip4 = origin->address[3];
  else return 1;
  ctx->user_port = origin->port;
  return 1;
}

static __always_inline int restore6(struct bpf_sock_addr *ctx) {
  __u32 port = ctx->user_port;
  if (port == 0) return 1;
  __u32 a0 = ctx->user_ip6[0], a1 = ctx->user_ip6[1], a2 = ctx->user_ip6[2], a3 = ctx->user_ip6[3];
  int mapped = is_mapped(a0, a1, a2) && a3 == LOOPBACK4 && port == bpf_htons(config.port4) && config.port4 != 0;
  int loopback6 = a0 == 0 && a1 == 0 && a2 == 0 && a3 == bpf_htonl(1) && port == bpf_htons(config.port6) &&
                  config.port6 != 0;
  if (!mapped && !loopback6) return 1;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct dns_capture_origin *origin = bpf_map_lookup_elem(&capture_origins, &cookie);
  if (!origin) return 1;
  if (mapped) {
    // As the socket sees it: an IPv4 destination in its mapped form.
    if (origin->family == AF_INET) {
      ctx->user_ip6[0] = 0;
      ctx->user_ip6[1] = 0;
      ctx->user_ip6[2] = bpf_htonl(0xffff);
      ctx->user_ip6[3] = origin->address[0];
    } else if (is_mapped(origin->address[0], origin->address[1], origin->address[2])) {
      ctx->user_ip6[3] = origin->address[3];
    } else {
      return 1;
    }
  } else {
    if (origin->family != AF_INET6 || is_mapped(origin->address[0], origin->address[1], origin->address[2])) return 1;
    ctx->user_ip6[0] = origin->address[0];
    ctx->user_ip6[1] = origin->address[1];
    ctx->user_ip6[2] = origin->address[2];
    ctx->user_ip6[3] = origin->address[3];
  }
  ctx->user_port = origin->port;
  return 1;
}

SEC("cgroup/recvmsg4")
int capture_recvmsg4(struct bpf_sock_addr *ctx) { return restore4(ctx); }

SEC("cgroup/recvmsg6")
int capture_recvmsg6(struct bpf_sock_addr *ctx) { return restore6(ctx); }

SEC("cgroup/getpeername4")
int capture_getpeername4(struct bpf_sock_addr *ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  return restore4(ctx);
}

SEC("cgroup/getpeername6")
int capture_getpeername6(struct bpf_sock_addr *ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  return restore6(ctx);
}

// A datagram to the capture socket notes, by its source port, the
// destination its socket asked, before it leaves.
SEC("cgroup_skb/egress")
int capture_egress(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || sk->protocol != IPPROTO_UDP) return 1;
  int ipv6 = skb->protocol == bpf_htons(ETH_P_IPV6);
  if (!ipv6 && skb->protocol != bpf_htons(ETH_P_IP)) return 1;
  __u32 transport = 40;  // locally made UDP over IPv6 has no extension headers
  __u8 first = 0;
  if (!ipv6) {
    if (bpf_skb_load_bytes(skb, 0, &first, 1) != 0) return 1;
    transport = (first & 0x0f) * 4;
  }
  __u16 ports[2];
  if (bpf_skb_load_bytes(skb, transport, ports, sizeof ports) != 0) return 1;
  __u16 wanted = ipv6 ? config.port6 : config.port4;
  if (wanted == 0 || ports[1] != bpf_htons(wanted)) return 1;
  __u32 addresses[8] = {};  // source, then destination
  if (ipv6) {
    if (bpf_skb_load_bytes(skb, 8, addresses, 32) != 0) return 1;
    if (addresses[4] != 0 || addresses[5] != 0 || addresses[6] != 0 || addresses[7] != bpf_htonl(1)) return 1;
  } else {
    if (bpf_skb_load_bytes(skb, 12, addresses, 4) != 0 || bpf_skb_load_bytes(skb, 16, &addresses[4], 4) != 0)
      return 1;
    if (addresses[4] != LOOPBACK4) return 1;
  }
  __u64 cookie = bpf_get_socket_cookie(skb);
  struct dns_capture_origin *origin = bpf_map_lookup_elem(&capture_origins, &cookie);
  if (!origin) return 1;
  __u32 source_port = bpf_ntohs(ports[0]);
  if (origin->source_port != source_port) origin->source_port = source_port;
  __u32 index = source_port + (ipv6 ? DNS_CAPTURE_PORTS : 0);
  struct dns_capture_port *entry = bpf_map_lookup_elem(&capture_ports, &index);
  if (!entry) return 1;
  // Most datagrams leave as the one before them did: nothing to write.
  if (entry->cookie == cookie && entry->origin.address[0] == origin->address[0] &&
      entry->origin.address[1] == origin->address[1] && entry->origin.address[2] == origin->address[2] &&
      entry->origin.address[3] == origin->address[3] && entry->origin.family == origin->family &&
      entry->source[0] == addresses[0] && entry->source[1] == addresses[1] && entry->source[2] == addresses[2] &&
      entry->source[3] == addresses[3])
    return 1;
  // Taken by moving `seq` from even to odd; a writer that finds it taken
  // leaves it (two sockets sending from one port at the same moment).
  __u64 seq = entry->seq;
  if ((seq & 1) != 0 || __sync_val_compare_and_swap(&entry->seq, seq, seq + 1) != seq) return 1;
  entry->cookie = cookie;
  __builtin_memcpy(entry->source, addresses, sizeof entry->source);
  entry->origin = *origin;
  __sync_fetch_and_add(&entry->seq, 1);
  return 1;
}

// A released socket's notes go with it: a port entry names only a socket
// that is open, so another socket on the port later is never taken for it.
static __always_inline void forget_port(__u32 index, __u64 cookie) {
  struct dns_capture_port *entry = bpf_map_lookup_elem(&capture_ports, &index);
  if (!entry || entry->cookie != cookie) return;
  __u64 seq = entry->seq;
  if ((seq & 1) != 0 || __sync_val_compare_and_swap(&entry->seq, seq, seq + 1) != seq) return;
  if (entry->cookie == cookie) entry->cookie = 0;
  __sync_fetch_and_add(&entry->seq, 1);
}

SEC("cgroup/sock_release")
int capture_release(struct bpf_sock *sk) {
  if (sk->protocol != IPPROTO_UDP) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  struct dns_capture_origin *origin = bpf_map_lookup_elem(&capture_origins, &cookie);
  if (!origin) return 1;
  __u32 port = origin->source_port & (DNS_CAPTURE_PORTS - 1);
  bpf_map_delete_elem(&capture_origins, &cookie);
  if (port == 0) return 1;
  // An IPv6 socket may have sent IPv4 datagrams too.
  forget_port(port, cookie);
  forget_port(port + DNS_CAPTURE_PORTS, cookie);
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
