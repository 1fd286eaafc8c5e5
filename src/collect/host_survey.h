#ifndef SNIFFWATCH_COLLECT_HOST_SURVEY_H
#define SNIFFWATCH_COLLECT_HOST_SURVEY_H

// Runs the collectors for the tool's own network namespace or for every one
// found, into one model: each namespace's links, then one /proc walk that
// names the holders of every namespace's sockets, then each link's holders.

#include <span>
#include <vector>

#include "collect/namespaces.h"
#include "model/host.h"

// The tool's own namespace, entered by no one; its label is left empty.
network_namespace survey_own_netns();

// Every namespace of list that is not skipped, entered in turn from home;
// each one reached is marked surveyed.
void survey_places(netns_list &list, int home);

// Every namespace there is, in survey order; the unreachable are left out.
host_survey survey_every_netns();

// The holders and captures of links (sorted by ifindex) from the packet
// sockets read where they are, their owners named by one walk of /proc.
void attribute_with_owners(std::vector<net_link> &links, std::vector<packet_socket> &sockets,
                           std::span<const foreign_upper> uppers_elsewhere = {});

#endif
