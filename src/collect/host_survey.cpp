/*
 * Gathers the links, packet sockets and taps of network namespaces, then ties them to the
 * processes and devices behind them, along with what the host-wide BPF walk found. One path
 * surveys only the namespace the tool runs in; the other enters each namespace it can find,
 * surveys it from inside, and leaves what needs them all together to a last step back home. The
 * passes of the second path share a list of places and a survey record matched by index, so places
 * may be appended between passes but not reordered until that last step is over.
 */
#include "collect/host_survey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "diagnostics.h"
#include "collect/bpf_programs.h"
#include "collect/bridge_floods.h"
#include "collect/links.h"
#include "collect/namespaces.h"
#include "collect/netfilter_taps.h"
#include "collect/packet_sockets.h"
#include "collect/process_owners.h"
#include "collect/raw_sockets.h"
#include "collect/socket_inodes.h"
#include "collect/tc_taps.h"
#include "collect/unreachable_sockets.h"
#include "collect/xdp_sockets.h"
#include "model/attribution.h"
#include "output_escape.h"

// The one-namespace counterpart of finish_places. The pointer vectors handed to name_socket_owners
// point into sockets and netns.taps, so neither may grow or be reordered before that call returns.
void attribute_with_owners(network_namespace &netns, std::vector<packet_socket> &sockets)
{
	std::vector<packet_socket *> all(sockets.size());
	std::transform(sockets.begin(), sockets.end(), all.begin(),
	               [](packet_socket &socket) { return &socket; });
	std::vector<link_tap *> tap_pointers(netns.taps.size());
	std::transform(netns.taps.begin(), netns.taps.end(), tap_pointers.begin(),
	               [](link_tap &tap) { return &tap; });
	name_socket_owners(all, tap_pointers);
	attribute_holders(netns.links, sockets, netns.uppers_elsewhere, netns.taps);
	netns.every_link = every_link_captures(sockets, netns.taps);
}

// A target is matched by name among the links of the tap's own namespace, since the same name
// elsewhere is another device. Taps with no target, of other kinds, or whose target is not a
// tunnel are left as they were.
void name_tunnel_targets(std::vector<link_tap> &taps, const std::vector<net_link> &links)
{
	for (link_tap &tap : taps) {
		if (!tap.target || (tap.kind != tap_kind::tc_mirred && tap.kind != tap_kind::nft_dup &&
		                    tap.kind != tap_kind::nft_fwd))
			continue;
		auto target = std::find_if(links.begin(), links.end(),
		                           [&tap](const net_link &link) { return link.name == *tap.target; });
		if (target == links.end() || !is_tunnel_kind(target->kind))
			continue;
		tap.tunnel = target->kind;
		tap.remote = target->tunnel_remote;
	}
}

// The order matters: the tc taps are described and given their XDP sockets while still in their
// own vector, and name_tunnel_targets runs last because both tc and netfilter taps can have a
// target. raw_inodes may be left out by a caller that has no use for the inodes.
void add_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links, const tcx_hooks &tcx_of,
              std::vector<unsigned long long> *raw_inodes)
{
	std::vector<link_tap> tc = read_tc_taps(links, tcx_of);
	describe_bpf_programs(tc);
	add_xdp_sockets(tc);
	taps.insert(taps.end(), std::make_move_iterator(tc.begin()), std::make_move_iterator(tc.end()));
	std::vector<link_tap> netfilter = read_netfilter_taps(links);
	taps.insert(taps.end(), std::make_move_iterator(netfilter.begin()),
	            std::make_move_iterator(netfilter.end()));
	add_raw_socket_taps(taps, links, raw_inodes);
	add_bridge_flood_taps(taps, links);
	name_tunnel_targets(taps, links);
}

// A failure returns early with what was read so far and surveyed already set, so it is
// run_diagnostics().failed, not that flag, that tells a broken run.
network_namespace survey_own_netns(const tcx_hooks &tcx_of)
{
	network_namespace own;
	own.own = true;
	own.surveyed = true;
	own.links = dump_links();
	if (run_diagnostics().failed)
		return own;
	bool unreadable = false;
	std::vector<packet_socket> sockets = read_packet_sockets(unreadable);
	if (run_diagnostics().failed)
		return own;
	add_taps(own.taps, own.links, tcx_of);
	attribute_with_owners(own, sockets);
	return own;
}

host_survey survey_own_host()
{
	host_survey host;
	// Walked before any link is looked at, because its tcx answer decides which links' tcx hooks
	// read_tc_taps asks.
	host_bpf programs = survey_host_bpf();
	host.namespaces.push_back(survey_own_netns(programs.tcx));
	// The routes must be added and named before programs.taps is moved out below, since naming
	// writes into those taps.
	if (!programs.lwt_programs.empty() && host.namespaces.front().surveyed) {
		add_lwt_routes(programs, label_own_netns());
		name_lwt_routes(programs);
	}
	host.host_taps = std::move(programs.taps);
	host.bpf_surveyed = programs.surveyed;
	return host;
}

namespace {

// The error comes in by value, so callers can pass errno directly and the calls that build the
// text cannot disturb it.
void report_miss(const char *request, const netns_place &place, int error)
{
	say_miss(std::string(request) + " in netns " + with_error(text_name(place.about.label), error));
}

bool has_foreign_lower(const netns_place &place)
{
	return std::any_of(place.about.links.begin(), place.about.links.end(),
	                   [](const net_link &link) { return link.lower_netnsid >= 0; });
}

// Copies the link and label, so the receiving place does not depend on the list entry the upper
// came from.
void hand_on(netns_list &list, size_t from, const net_link &link, size_t to)
{
	foreign_upper upper{link.foreign_lower, list.places[from].about.label, link};
	list.places[to].about.uppers_elsewhere.push_back(std::move(upper));
}

// While inside place: the ids between it and the tool's own namespace, one
// question each way, so that every namespace's ids as others see them are
// asked once a namespace and never once a pair. Only a place whose upper
// devices' lower namespace the tool's own has no id for asks every other
// place, from inside, as nothing else can tell which one it is.
void note_ids(netns_list &list, size_t at, int home, int netns)
{
	netns_place &place = list.places[at];
	// A place with no foreign lower hands nothing on, but its id from home is still needed so that
	// other places' lowers can be traced to it.
	if (place.about.own || !has_foreign_lower(place)) {
		if (!place.about.own)
			place.id_from_home = netns_id_of(netlink_home(), netns);
		return;
	}
	place.id_from_home = netns_id_of(netlink_home(), netns);
	place.home_id_here = netns_id_of(home);
	bool through_home = place.id_from_home >= 0;
	// Either condition lets hand_on_uppers do the work later at home. With home_id_here 0 and
	// lower ids of -1 and 0, every foreign lower is home's and no other place need be opened.
	bool all_home = std::all_of(place.about.links.begin(), place.about.links.end(), [&](const net_link &link) {
		return link.lower_netnsid < 0 || link.lower_netnsid == place.home_id_here;
	});
	if (through_home || all_home)
		return;
	std::map<int, size_t> place_of_id;
	for (size_t other = 0; other < list.places.size(); other++) {
		if (other == at || list.places[other].skip)
			continue;
		unique_fd fd = open_place(list.places[other], home);
		// A place that cannot be opened gets -1, like one without an id here, and is left out of
		// the map.
		int id = fd ? netns_id_of(fd.get()) : -1;
		if (id >= 0)
			place_of_id.emplace(id, other);
	}
	for (const net_link &link : place.about.links) {
		auto lower_place = link.lower_netnsid < 0 ? place_of_id.end() : place_of_id.find(link.lower_netnsid);
		if (lower_place != place_of_id.end())
			hand_on(list, at, link, lower_place->second);
	}
	// Keeps hand_on_uppers from taking this place again, which would hand on uppers with a lower
	// in the tool's own namespace a second time.
	place.home_id_here = -2; // handed on already
}

// At home, once every place is surveyed: the upper devices of each place
// whose lower devices are in others, handed to those. A lower in the tool's
// own namespace is known by the id the place gives it; any other by the ids
// the place gives the namespaces, as the tool's own reads them from one dump
// of the place's ids.
void hand_on_uppers_of(netns_list &list, size_t at, size_t own, const std::map<int, size_t> &place_of_home_id)
{
	const netns_place &place = list.places[at];
	std::map<int, size_t> place_of_id;
	if (place.home_id_here >= 0 && own < list.places.size())
		place_of_id.emplace(place.home_id_here, own);
	bool elsewhere = std::any_of(place.about.links.begin(), place.about.links.end(), [&](const net_link &link) {
		return link.lower_netnsid >= 0 && link.lower_netnsid != place.home_id_here;
	});
	std::vector<netns_id_pair> pairs;
	// The dump is addressed by the id home has for this place, and is skipped when home's own id
	// already explains every lower.
	if (elsewhere && place.id_from_home >= 0)
		pairs = netns_ids_of_target(place.id_from_home);
	// Joins two numberings. If this place calls a namespace 1 and home calls it 7, the pair is
	// target_id 1, current_id 7; with place_of_home_id giving 4 for 7, a link whose lower_netnsid
	// is 1 goes to places[4]. A negative current_id means home has no id to join on.
	for (const netns_id_pair &pair : pairs) {
		auto other = pair.current_id < 0 ? place_of_home_id.end() : place_of_home_id.find(pair.current_id);
		if (other != place_of_home_id.end() && other->second != at)
			place_of_id.emplace(pair.target_id, other->second);
	}
	for (const net_link &link : place.about.links) {
		auto lower_place = link.lower_netnsid < 0 ? place_of_id.end() : place_of_id.find(link.lower_netnsid);
		if (lower_place != place_of_id.end())
			hand_on(list, at, link, lower_place->second);
	}
}

void hand_on_uppers(netns_list &list)
{
	// Starting one past the end means "own not found", which hand_on_uppers_of checks before using
	// it as an index.
	size_t own = list.places.size();
	std::map<int, size_t> place_of_home_id;
	for (size_t i = 0; i < list.places.size(); i++) {
		const netns_place &place = list.places[i];
		if (place.about.own)
			own = i;
		else if (place.about.surveyed && place.id_from_home >= 0)
			place_of_home_id.emplace(place.id_from_home, i);
	}
	// A second loop, because a lower's place may come later in the list than its upper's and the
	// id map has to be complete first.
	for (size_t at = 0; at < list.places.size(); at++) {
		const netns_place &place = list.places[at];
		bool pending = !place.about.own && place.about.surveyed && place.home_id_here != -2 &&
		               has_foreign_lower(place);
		if (pending)
			hand_on_uppers_of(list, at, own, place_of_home_id);
	}
}

// A namespace that only a socket was found to hold, and that could not be
// entered: that socket is out of sight.
void note_unentered(netns_list &list, const netns_place &place, const netns_visit &visit)
{
	if (!place.about.held_by_socket || place.socket_inode == 0 || visit.failed_call() == nullptr)
		return;
	list.unreachable.push_back(unreachable_socket{
		place.socket_inode, place.socket_kind, held_through::descriptor, place.socket_fd, place.about.inode,
		with_error(std::string("its namespace not entered: ") + visit.failed_call(), visit.error()), {},
		place.about.pid});
}

} // namespace

// Can be called again after places are appended: it takes those from first on, plus earlier ones
// marked revisit, and passes over any already surveyed. Inodes of sockets seen on the way are
// added to known, when given, for the search for namespaces held only by sockets.
void survey_places(netns_list &list, size_t first, int home, places_survey &survey,
                   std::vector<unsigned long long> *known)
{
	// Grown on each call so that sockets[i] keeps belonging to places[i].
	survey.sockets.resize(list.places.size());
	if (survey.walk_bpf && !survey.bpf_walked) {
		survey.bpf_walked = true;
		survey.bpf = survey_host_bpf();
	}
	for (size_t i = 0; i < list.places.size(); i++) {
		netns_place &place = list.places[i];
		if (i < first && !place.revisit)
			continue;
		// Cleared before the checks below, so one request gives one further try even if entering
		// fails again.
		place.revisit = false;
		if (place.skip || place.about.surveyed)
			continue;
		// Has to stay in scope to the end of the loop body: the reads below name no namespace and
		// ask whichever one the thread is in.
		netns_visit visit(list, place, home);
		if (!visit.entered()) {
			note_unentered(list, place, visit);
			continue;
		}
		if (survey.entered.call != nullptr)
			survey.entered.call(survey.entered.context, place);
		// What one namespace's kernel refuses is that namespace's miss alone.
		std::optional<std::vector<net_link>> links = try_dump_links();
		// Without links the place stays unsurveyed and is dropped from the result, whereas a
		// failed socket read below only leaves its socket list empty.
		if (!links) {
			report_miss("netlink: RTM_GETLINK", place, errno);
			continue;
		}
		place.about.links = std::move(*links);
		std::optional<std::vector<packet_socket>> sockets =
			try_read_packet_sockets(survey.sockets_unreadable);
		if (sockets) {
			survey.sockets[i] = std::move(*sockets);
		} else {
			report_miss("netlink: SOCK_DIAG_BY_FAMILY", place, errno);
		}
		add_taps(place.about.taps, place.about.links, survey.bpf.tcx, known);
		add_lwt_routes(survey.bpf, place.about.label);
		place.about.unprivileged_owner = unprivileged_owner_of_current_netns();
		if (known != nullptr)
			add_socket_inodes(*known);
		place.about.surveyed = true;
		note_ids(list, i, home, visit.netns());
	}
}

// Uppers are handed on first because attribute_holders reads uppers_elsewhere, and owners are
// named across all places before any holder is attributed.
void finish_places(netns_list &list, places_survey &survey)
{
	survey.sockets.resize(list.places.size());
	hand_on_uppers(list);
	// One walk names the owners of every namespace's sockets.
	std::vector<packet_socket *> all;
	// These pointers, and those to the taps below, reach into the places' own vectors, which must
	// not be resized until name_socket_owners is done.
	for (std::vector<packet_socket> &of_place : survey.sockets)
		std::transform(of_place.begin(), of_place.end(), std::back_inserter(all),
		               [](packet_socket &socket) { return &socket; });
	std::vector<link_tap *> taps;
	for (netns_place &place : list.places)
		std::transform(place.about.taps.begin(), place.about.taps.end(), std::back_inserter(taps),
		               [](link_tap &tap) { return &tap; });
	name_socket_owners(list.processes, all, taps);
	for (size_t i = 0; i < list.places.size(); i++) {
		network_namespace &netns = list.places[i].about;
		if (!netns.surveyed)
			continue;
		attribute_holders(netns.links, survey.sockets[i], netns.uppers_elsewhere, netns.taps);
		netns.every_link = every_link_captures(survey.sockets[i], netns.taps);
	}
}

host_survey survey_every_netns(netns_entered_hook entered, std::span<const unsigned long long> said_before)
{
	unique_fd home = open_home_netns();
	netns_list list;
	host_survey host;
	if (!home)
		return host;
	// Beside the walk of the processes and the surveys of the namespaces,
	// which it needs nothing of.
	held_elsewhere_reading elsewhere = begin_sockets_held_elsewhere();
	discover_netns(list, home.get());
	if (run_diagnostics().failed)
		return host;
	places_survey survey;
	survey.walk_bpf = true;
	survey.entered = entered;
	std::vector<unsigned long long> known;
	// The first pass fills known, which discover_socket_held_netns then uses to append more
	// places; the second starts at the first of those.
	survey_places(list, 0, home.get(), survey, &known);
	size_t first_held = discover_socket_held_netns(list, known);
	survey_places(list, first_held, home.get(), survey, &known);
	// Takes known by move, so it has to follow both passes, and is the last step to use the home
	// descriptor.
	host.unreachable = find_unreachable_sockets(list, elsewhere, std::move(known), home.get(), said_before);
	home.reset();
	finish_places(list, survey);
	// Only now may the places be reordered, as finish_places matched them to survey.sockets by
	// index.
	sort_netns_list(list);
	// Waits until both passes have added their routes, and comes before the taps are moved into
	// host.
	name_lwt_routes(survey.bpf);
	host.misses = run_diagnostics().misses;
	host.host_taps = std::move(survey.bpf.taps);
	host.bpf_surveyed = survey.bpf.surveyed;
	for (netns_place &place : list.places)
		if (place.about.surveyed)
			host.namespaces.push_back(std::move(place.about));
	return host;
}
