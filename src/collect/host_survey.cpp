#include "collect/host_survey.h"

#include <algorithm>
#include <iterator>

#include "collect/links.h"
#include "collect/packet_sockets.h"
#include "collect/process_owners.h"
#include "model/attribution.h"

void attribute_with_owners(std::vector<net_link> &links, std::vector<packet_socket> &sockets)
{
	std::vector<packet_socket *> all(sockets.size());
	std::transform(sockets.begin(), sockets.end(), all.begin(),
	               [](packet_socket &socket) { return &socket; });
	name_socket_owners(all);
	attribute_holders(links, sockets);
}

network_namespace survey_own_netns()
{
	network_namespace own;
	own.own = true;
	own.surveyed = true;
	own.links = dump_links();
	bool unreadable = false;
	std::vector<packet_socket> sockets = read_packet_sockets(unreadable);
	attribute_with_owners(own.links, sockets);
	return own;
}

void survey_places(netns_list &list, int home)
{
	bool unreadable = false;
	std::vector<std::vector<packet_socket>> sockets(list.places.size());
	for (size_t i = 0; i < list.places.size(); i++) {
		netns_place &place = list.places[i];
		if (place.skip)
			continue;
		netns_visit visit(list, place, home);
		if (!visit.entered())
			continue;
		place.about.links = dump_links();
		sockets[i] = read_packet_sockets(unreadable);
		place.about.surveyed = true;
	}
	// One walk names the owners of every namespace's sockets.
	std::vector<packet_socket *> all;
	for (std::vector<packet_socket> &of_place : sockets)
		std::transform(of_place.begin(), of_place.end(), std::back_inserter(all),
		               [](packet_socket &socket) { return &socket; });
	name_socket_owners(all);
	for (size_t i = 0; i < list.places.size(); i++)
		if (list.places[i].about.surveyed)
			attribute_holders(list.places[i].about.links, sockets[i]);
}

host_survey survey_every_netns()
{
	unique_fd home = open_home_netns();
	netns_list list;
	discover_netns(list, home.get());
	survey_places(list, home.get());
	home.reset();
	host_survey host;
	host.incomplete = list.incomplete;
	for (netns_place &place : list.places)
		if (place.about.surveyed)
			host.namespaces.push_back(std::move(place.about));
	return host;
}
