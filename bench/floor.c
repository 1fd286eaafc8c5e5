/*
 * The floor for the benchmark: the kernel requests and output lines of one
 * sniffwatch run in plain C, with nothing else around them. No options.
 */
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Fetches the interface list, enlarging the buffer until the list surely fits, then reads each
   record's flags in place and prints its line. */
int main(void)
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		perror("socket");
		return 1;
	}

	struct ifreq first[256];
	struct ifconf list = {.ifc_len = sizeof first, .ifc_req = first};
	size_t capacity = sizeof first;
	char *grown = NULL;
	if (ioctl(sock, SIOCGIFCONF, &list) < 0) {
		perror("ioctl: SIOCGIFCONF");
		return 1;
	}
	/* A full buffer cuts the list short without an error, so room for one more record must remain:
	   255 of 256 records pass, 256 do not. */
	while ((size_t)list.ifc_len + sizeof(struct ifreq) > capacity) {
		struct ifconf sizing = {.ifc_len = 0, .ifc_buf = NULL};
		if (ioctl(sock, SIOCGIFCONF, &sizing) < 0) {
			perror("ioctl: SIOCGIFCONF");
			return 1;
		}
		/* The spare record lets a complete list end the loop; if more interfaces appeared since
		   the sizing, it goes round again. */
		capacity = (size_t)sizing.ifc_len + sizeof(struct ifreq);
		grown = realloc(grown, capacity);
		if (grown == NULL) {
			perror("ioctl: SIOCGIFCONF");
			return 1;
		}
		list.ifc_len = (int)capacity;
		list.ifc_buf = grown;
		if (ioctl(sock, SIOCGIFCONF, &list) < 0) {
			perror("ioctl: SIOCGIFCONF");
			return 1;
		}
	}

	struct ifreq *end = (struct ifreq *)(list.ifc_buf + list.ifc_len);
	for (struct ifreq *r = list.ifc_req; r < end; r++) {
		/* The flags overwrite the address in the record's union; the name stays for printing. */
		if (ioctl(sock, SIOCGIFFLAGS, r) < 0) {
			perror("ioctl : SIOCGIFFLAGS");
			return 1;
		}
		if (r->ifr_flags & IFF_PROMISC)
			printf("%s : Promiscuous mode detected.\n", r->ifr_name);
		else
			printf("%s : Not in promiscuous mode.\n", r->ifr_name);
	}
	free(grown);
	close(sock);
	/* Buffered lines may meet a write error only here. */
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		return 1;
	}
	return 0;
}
