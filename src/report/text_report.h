#ifndef SNIFFWATCH_REPORT_TEXT_REPORT_H
#define SNIFFWATCH_REPORT_TEXT_REPORT_H

// The survey as text, one link after another in ifindex order: the link's
// line in the scan's own two formats, and under a promiscuous link one
// tab-indented line per holder:
//   	flag: promisc set on the link
//   	packet socket: "COMM" (pid PID)[, "COMM" (pid PID)...], uid UID, inode INODE
//   	packet socket: owner not visible, uid UID, inode INODE
//   	bridge port: BRIDGE
//   	upper: KIND NAME[ NAME...]   (NETNS/NAME for one in another namespace)
//   	unattributed: COUNT
// then one line per packet socket that receives the link's frames, a capture
// when it receives ordinary traffic and a listener when not:
//   	capture: "COMM" (pid PID)[, ...], inode INODE, PROTOCOL[, every link], FILTER
//   	listener: owner not visible, inode INODE, PROTOCOL[, every link], FILTER
// PROTOCOL "all protocols" or the ethertype as 0x0800; FILTER "no filter",
// "classic filter" or "filter not readable"; and one line per tap that
// copies the link's frames elsewhere:
//   	tap: tc mirred mirror|redirect ingress|egress to TARGET
//   	tap: tc bpf|tcx DIRECTION program ID "NAME"   tap: xdp MODE program ID "NAME"
//   	tap: nft dup|fwd to TARGET, table "TABLE" chain "CHAIN"
//   	tap: nflog|nfqueue group N, table "TABLE" chain "CHAIN", to "COMM" (pid PID)...
//   	tap: xt TEE gateway ADDRESS, table "TABLE" chain "CHAIN"
// each ending ", every link" for a rule tied to no link, and ", hands no frame
// on" for one that does not. The sockets bound to no link and the taps tied
// to none are written once, before the links, under
//   every link:
// in the same lines, and under no link. With quiet, only the names of the
// links the check alerts on before its allowlists: promiscuous through the
// flag, a packet socket or a count nothing explains (not only through bridge
// ports or upper devices), or with a capture or tap of ordinary traffic, its
// own or one of every link. With every namespace (-n),
// each surveyed namespace under a header line
//   netns: LABEL[ (pid PID, "COMM")| (held by a socket of pid PID, "COMM")]
// (the part in brackets for unnamed ones), or with quiet one line
// "LABEL NAME" per such link. Before them all, the host's BPF programs that
// see packets, when there are any:
//   host:
//   	tap: KIND program ID "NAME", at "ATTACH"[, hands no frame on]
// or with quiet one line "host: NAME" for each that can hand them on. After
// the namespaces, the sockets out of every surveyed namespace's sight, when
// there are any:
//   unreachable:
//   	capture|socket: "COMM" (pid PID)[, ...], inode INODE, KIND[, descriptor FD][, in net:[INODE]], WHY
// "capture" for a packet or AF_XDP socket, KIND "packet socket", "AF_XDP
// socket", "netlink socket" or "kind not known"; with quiet one line
// "unreachable: inode INODE" for each capture. Names are escaped as output_escape.h says,
// commands quoted too, so that no name can pose as a field.

#include <cstdio>
#include <vector>

#include "model/host.h"

void write_host_taps_text(FILE *out, const host_survey &host, bool quiet);
// The links alone, with their own captures.
void write_links_text(FILE *out, const std::vector<net_link> &links, bool quiet);
// One namespace (-a): its every link block, then its links.
void write_netns_text(FILE *out, const network_namespace &netns, bool quiet);
void write_namespaces_text(FILE *out, const host_survey &host, bool quiet);
void write_unreachable_text(FILE *out, const host_survey &host, bool quiet);
// One unreachable socket's line, for the watch.
void write_unreachable_socket_text(FILE *out, const unreachable_socket &socket);

// One link's holder lines, and capture lines (a link's, or a namespace's
// every link ones), for the watch.
void write_link_holders_text(FILE *out, const net_link &link);
void write_captures_text(FILE *out, const std::vector<link_capture> &captures);
// The every link block, nothing when there is none.
void write_every_link_text(FILE *out, const std::vector<link_capture> &every_link);

#endif
