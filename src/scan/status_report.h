#ifndef SNIFFWATCH_STATUS_REPORT_H
#define SNIFFWATCH_STATUS_REPORT_H

#include <net/if.h>

// Writes the line for one record whose ifr_flags the kernel has just filled in;
// in quiet mode only a promiscuous interface's name, and nothing otherwise.
void report_interface(const ifreq &record);

#endif
