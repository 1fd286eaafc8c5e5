/*
 * Writes one interface's line to standard output from the IFF_PROMISC bit in its record, with
 * quiet_mode silencing interfaces without it.
 */
#include "status_report.h"

#include <cstdio>

#include "command_line.h"

void report_interface(const ifreq &record)
{
	bool promiscuous = record.ifr_flags & IFF_PROMISC;

	if (quiet_mode) {
		if (promiscuous)
			printf("%s\n", record.ifr_name);
	} else if (promiscuous) {
		printf("%s : Promiscuous mode detected.\n", record.ifr_name);
	} else {
		printf("%s : Not in promiscuous mode.\n", record.ifr_name);
	}
}
