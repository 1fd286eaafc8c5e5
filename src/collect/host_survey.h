#ifndef SNIFFWATCH_COLLECT_HOST_SURVEY_H
#define SNIFFWATCH_COLLECT_HOST_SURVEY_H

// Runs the collectors for the tool's own network namespace or for every one
// found, into one model: the host's BPF programs once, each namespace's
// links, then one /proc walk that names the holders of every namespace's
// sockets, then each link's holders.

#include <vector>

#include "collect/host_bpf.h"
#include "collect/namespaces.h"
#include "model/host.h"

// The tool's own namespace, entered by no one; its label is left empty.
// tcx_of says which links' tcx hooks to ask.
network_namespace survey_own_netns(const tcx_hooks &tcx_of);
// The host's BPF programs and the tool's own namespace.
host_survey survey_own_host();

// The survey of a list's namespaces in steps: those from first on that are
// not skipped, entered in turn from home, each one reached marked surveyed,
// with the inodes of their sockets added to known when it is given; then,
// once every step is taken, one /proc walk for the owners of all their
// packet sockets and the holders of each link.
// entered, when set, is called in each namespace as soon as it is entered,
// before anything of it is read: a watch subscribes there, so that no change
// falls between its subscription and the survey.
struct netns_entered_hook {
	void *context = nullptr;
	void (*call)(void *context, const netns_place &place) = nullptr;
};
struct places_survey {
	std::vector<std::vector<packet_socket>> sockets; // by place
	bool sockets_unreadable = false;
	// The host's BPF programs, walked at the first step when asked; not
	// walked, every link's tcx hooks are asked.
	bool walk_bpf = false;
	bool bpf_walked = false;
	host_bpf bpf = {false, {}, {true, {}}, {}, {}, false};
	netns_entered_hook entered;
};
void survey_places(netns_list &list, size_t first, int home, places_survey &survey,
                   std::vector<unsigned long long> *known);
void finish_places(netns_list &list, places_survey &survey);

// Every namespace there is, in survey order; the unreachable are left out,
// and the sockets out of every surveyed one's sight listed. Of those, the
// ones held without a descriptor are said on standard error unless they
// are among said_before (sorted inodes, as a watch said them).
host_survey survey_every_netns(netns_entered_hook entered = {},
                               std::span<const unsigned long long> said_before = {});

// The holders and captures of a namespace's links (sorted by ifindex) and
// its captures of every link, from the packet sockets read there and its
// taps, their owners and the taps' receivers named by one walk of /proc.
void attribute_with_owners(network_namespace &netns, std::vector<packet_socket> &sockets);

// A copy sent to a tunnel leaves the host, for the tunnel's remote: taps
// whose target is a tunnel among links are given its kind and remote.
void name_tunnel_targets(std::vector<link_tap> &taps, const std::vector<net_link> &links);

// Appends the taps of tc and the XDP and tcx hooks of links, the current
// namespace's, with their BPF programs described (tcx_of says which links'
// tcx hooks to ask), its netfilter taps, its raw IP sockets and the ports of
// its flooding bridges; the AF_XDP sockets of its XDP programs with an XSKMAP.
// The inodes of its raw sockets, when asked (see raw_sockets.h).
void add_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links, const tcx_hooks &tcx_of,
              std::vector<unsigned long long> *raw_inodes = nullptr);

#endif
