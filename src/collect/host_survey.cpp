#include "collect/host_survey.h"

#include <algorithm>
#include <iterator>

#include "collect/links.h"
#include "collect/packet_sockets.h"
#include "collect/process_owners.h"
#include "model/attribution.h"

void attribute_with_owners(std::vector<net_link> &links,
                           std::vector<promiscuous_membership> &memberships)
{
	std::vector<promiscuous_membership *> all(memberships.size());
	std::transform(memberships.begin(), memberships.end(), all.begin(),
	               [](promiscuous_membership &membership) { return &membership; });
	name_socket_owners(all);
	attribute_holders(links, memberships);
}

network_namespace survey_own_netns()
{
	network_namespace own;
	own.own = true;
	own.surveyed = true;
	own.links = dump_links();
	bool unreadable = false;
	std::vector<promiscuous_membership> memberships = read_promiscuous_memberships(unreadable);
	attribute_with_owners(own.links, memberships);
	return own;
}

void survey_places(netns_list &list, int home)
{
	bool unreadable = false;
	std::vector<std::vector<promiscuous_membership>> memberships(list.places.size());
	for (size_t i = 0; i < list.places.size(); i++) {
		netns_place &place = list.places[i];
		if (place.skip)
			continue;
		netns_visit visit(list, place, home);
		if (!visit.entered())
			continue;
		place.about.links = dump_links();
		memberships[i] = read_promiscuous_memberships(unreadable);
		place.about.surveyed = true;
	}
	// One walk names the owners of every namespace's sockets.
	std::vector<promiscuous_membership *> all;
	for (std::vector<promiscuous_membership> &of_place : memberships)
		std::transform(of_place.begin(), of_place.end(), std::back_inserter(all),
		               [](promiscuous_membership &membership) { return &membership; });
	name_socket_owners(all);
	for (size_t i = 0; i < list.places.size(); i++)
		if (list.places[i].about.surveyed)
			attribute_holders(list.places[i].about.links, memberships[i]);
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
