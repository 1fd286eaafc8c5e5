#include "interface_scan.h"

#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "status_report.h"

static void list_request(int sock, ifconf &list)
{
	if (ioctl(sock, SIOCGIFCONF, &list) < 0) {
		perror("ioctl: SIOCGIFCONF");
		exit(1);
	}
}

void fetch_interface_list(int sock, ifconf &list, ifreq *first_records, size_t record_count)
{
	size_t capacity = record_count * sizeof(ifreq);
	void *grown = nullptr;

	list.ifc_len = static_cast<int>(capacity);
	list.ifc_req = first_records;
	list_request(sock, list);

	// The kernel writes whole records until the buffer is full and says nothing of
	// the rest, so an answer with no room left for one more may have been cut.
	while (static_cast<size_t>(list.ifc_len) + sizeof(ifreq) > capacity) {
		// With a null buffer the kernel only counts the bytes the list needs.
		ifconf sizing{};
		list_request(sock, sizing);

		// One record to spare: should even that fill up, addresses were added
		// since the count and the list is asked for once more.
		capacity = static_cast<size_t>(sizing.ifc_len) + sizeof(ifreq);
		void *bigger = realloc(grown, capacity);
		if (bigger == nullptr) {
			perror("ioctl: SIOCGIFCONF");
			exit(1);
		}
		grown = bigger;
		list.ifc_len = static_cast<int>(capacity);
		list.ifc_buf = static_cast<char *>(grown);
		list_request(sock, list);
	}
}

void scan_interfaces()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		perror("socket");
		exit(1);
	}

	ifreq first_records[first_list_records];
	ifconf list;
	fetch_interface_list(sock, list, first_records, first_list_records);

	const char *end = list.ifc_buf + list.ifc_len;
	for (ifreq *record = list.ifc_req; reinterpret_cast<char *>(record) < end; record++) {
		// Asked on the list record itself: the kernel finds the interface by
		// ifr_name and writes ifr_flags over the address beside it.
		if (ioctl(sock, SIOCGIFFLAGS, record) < 0) {
			perror("ioctl : SIOCGIFFLAGS");
			exit(1);
		}
		report_interface(*record);
	}

	if (list.ifc_req != first_records)
		free(list.ifc_buf);
	close(sock);

	// Lines that never reached their file make a failed run, not a quiet one.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(0);
}
