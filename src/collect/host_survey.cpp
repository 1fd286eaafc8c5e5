#include "collect/host_survey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "collect/bpf_programs.h"
#include "collect/links.h"
#include "collect/netfilter_taps.h"
#include "collect/packet_sockets.h"
#include "collect/process_owners.h"
#include "collect/socket_inodes.h"
#include "collect/tc_taps.h"
#include "model/attribution.h"
#include "output_escape.h"

void attribute_with_owners(std::vector<net_link> &links, std::vector<packet_socket> &sockets,
                           std::span<const foreign_upper> uppers_elsewhere,
                           std::span<link_tap> taps)
{
	std::vector<packet_socket *> all(sockets.size());
	std::transform(sockets.begin(), sockets.end(), all.begin(),
	               [](packet_socket &socket) { return &socket; });
	std::vector<link_tap *> tap_pointers(taps.size());
	std::transform(taps.begin(), taps.end(), tap_pointers.begin(),
	               [](link_tap &tap) { return &tap; });
	name_socket_owners(all, tap_pointers);
	attribute_holders(links, sockets, uppers_elsewhere, taps);
}

void add_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links)
{
	std::vector<link_tap> tc = read_tc_taps(links);
	describe_bpf_programs(tc);
	taps.insert(taps.end(), std::make_move_iterator(tc.begin()), std::make_move_iterator(tc.end()));
	std::vector<link_tap> netfilter = read_netfilter_taps(links);
	taps.insert(taps.end(), std::make_move_iterator(netfilter.begin()),
	            std::make_move_iterator(netfilter.end()));
}

network_namespace survey_own_netns()
{
	network_namespace own;
	own.own = true;
	own.surveyed = true;
	own.links = dump_links();
	bool unreadable = false;
	std::vector<packet_socket> sockets = read_packet_sockets(unreadable);
	add_taps(own.taps, own.links);
	attribute_with_owners(own.links, sockets, {}, own.taps);
	return own;
}

namespace {

void report_miss(const char *request, const netns_place &place, int error)
{
	fprintf(stderr, "%s in netns ", request);
	write_text_name(stderr, place.about.label);
	fprintf(stderr, ": %s\n", strerror(error));
}

// The upper devices of place, entered, whose lower devices are in other
// places, handed to those: the id of a lower's namespace is the current
// namespace's, asked of each other place only when one is needed.
void hand_on_uppers(netns_list &list, size_t at, int home)
{
	const netns_place &place = list.places[at];
	std::map<int, size_t> place_of_id;
	bool asked = false;
	for (const net_link &link : place.about.links) {
		if (link.lower_netnsid < 0)
			continue;
		if (!asked) {
			asked = true;
			for (size_t other = 0; other < list.places.size(); other++) {
				if (other == at || list.places[other].skip)
					continue;
				unique_fd fd = open_place(list.places[other], home);
				int id = fd ? netns_id_of(fd.get()) : -1;
				if (id >= 0)
					place_of_id.emplace(id, other);
			}
		}
		auto lower_place = place_of_id.find(link.lower_netnsid);
		if (lower_place == place_of_id.end())
			continue;
		foreign_upper upper{link.foreign_lower, place.about.label, link};
		list.places[lower_place->second].about.uppers_elsewhere.push_back(std::move(upper));
	}
}

} // namespace

void survey_places(netns_list &list, size_t first, int home, places_survey &survey,
                   std::vector<unsigned long long> *known)
{
	survey.sockets.resize(list.places.size());
	for (size_t i = first; i < list.places.size(); i++) {
		netns_place &place = list.places[i];
		if (place.skip)
			continue;
		netns_visit visit(list, place, home);
		if (!visit.entered())
			continue;
		if (survey.entered.call != nullptr)
			survey.entered.call(survey.entered.context, place);
		// What one namespace's kernel refuses is that namespace's miss alone.
		std::optional<std::vector<net_link>> links = try_dump_links();
		if (!links) {
			report_miss("netlink: RTM_GETLINK", place, errno);
			list.misses++;
			continue;
		}
		place.about.links = std::move(*links);
		std::optional<std::vector<packet_socket>> sockets =
			try_read_packet_sockets(survey.sockets_unreadable);
		if (sockets) {
			survey.sockets[i] = std::move(*sockets);
		} else {
			report_miss("netlink: SOCK_DIAG_BY_FAMILY", place, errno);
			list.misses++;
		}
		add_taps(place.about.taps, place.about.links);
		if (known != nullptr)
			add_socket_inodes(*known);
		place.about.surveyed = true;
		hand_on_uppers(list, i, home);
	}
}

void finish_places(netns_list &list, places_survey &survey)
{
	survey.sockets.resize(list.places.size());
	// One walk names the owners of every namespace's sockets.
	std::vector<packet_socket *> all;
	for (std::vector<packet_socket> &of_place : survey.sockets)
		std::transform(of_place.begin(), of_place.end(), std::back_inserter(all),
		               [](packet_socket &socket) { return &socket; });
	std::vector<link_tap *> taps;
	for (netns_place &place : list.places)
		std::transform(place.about.taps.begin(), place.about.taps.end(), std::back_inserter(taps),
		               [](link_tap &tap) { return &tap; });
	name_socket_owners(all, taps);
	for (size_t i = 0; i < list.places.size(); i++)
		if (list.places[i].about.surveyed)
			attribute_holders(list.places[i].about.links, survey.sockets[i],
			                  list.places[i].about.uppers_elsewhere, list.places[i].about.taps);
}

host_survey survey_every_netns(netns_entered_hook entered)
{
	unique_fd home = open_home_netns();
	netns_list list;
	discover_netns(list, home.get());
	places_survey survey;
	survey.entered = entered;
	std::vector<unsigned long long> known;
	survey_places(list, 0, home.get(), survey, &known);
	size_t first_held = discover_socket_held_netns(list, known);
	survey_places(list, first_held, home.get(), survey, nullptr);
	home.reset();
	finish_places(list, survey);
	sort_netns_list(list);
	host_survey host;
	host.misses = list.misses;
	for (netns_place &place : list.places)
		if (place.about.surveyed)
			host.namespaces.push_back(std::move(place.about));
	return host;
}
