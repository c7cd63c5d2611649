// lwIP as the engine runs it: without an operating system, on one thread (the engine's loop),
// IPv4 TCP and UDP only, its memory from the heap so that thousands of connections fit.
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define IP_FORWARD 0
#define IP_FRAG 1
#define SO_REUSE 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 8192
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 4096
#define MEMP_NUM_TCP_SEG 65535
#define PBUF_POOL_SIZE 64

// Fragments wait for the rest of their packet a few seconds at most, and at most 64 of them wait
// at once, of all packets together; the stack takes none that would make a packet longer than
// stack::kLargestReassembled, so what waits stays under half a MiB.
#define IP_REASSEMBLY 1
#define IP_REASS_MAXAGE 5
#define IP_REASS_MAX_PBUFS 64
#define MEMP_NUM_REASSDATA 16
#define IP_REASS_FREE_OLDEST 1

// Windows of 1 MiB, scaled, so that one stream can fill a fast path to the node.
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_MSS 1460
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_SNDLOWAT 32768
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_CALLBACK_API 1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#define LWIP_NOASSERT 1
#define LWIP_DEBUG 0
