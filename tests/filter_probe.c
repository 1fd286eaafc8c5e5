/*
 * The kernel's verdict on classic filters, for the interpreter's tests. Run in
 * a network namespace of its own with a veth pair va and vb, both up; reads
 * cases from FILE, one a line:
 *
 *   raw|dgram PROTOCOL FILTER FRAME [out | tag TPID TCI]
 *
 * PROTOCOL is the ethertype the receiving socket is bound to, in hex (3 for
 * every protocol); FILTER is "-" for a program of no instructions, else
 * CODE:JT:JF:K,... in hex; FRAME is the whole frame, from its Ethernet
 * header, in hex. For each it attaches the filter to a packet socket of that
 * type bound to the protocol on vb, sends the frame from va, and prints one
 * line: "refused ERRNO" when SO_ATTACH_FILTER fails, else
 * "kept LENGTH" or "dropped". With "out" the frame is sent from vb itself,
 * so that its socket sees it going out; with "tag" it goes with a VLAN tag
 * (TPID and TCI in hex) after its addresses, which vb's receive takes off
 * before any socket sees it. The first line printed is "ifindex N", vb's.
 *
 *   filter_probe FILE
 *
 * A second frame follows each, seen by a socket without a filter: once it
 * has arrived the kernel is done with the first, so a frame not there then
 * was dropped. The probe stays on one CPU, whose backlog keeps the order.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define SENTINEL_TYPE 0x88b5 /* local experimental */
#define SENTINEL_LENGTH 60
#define WAIT_MS 5000

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

static int ifindex_of(const char *name)
{
	int ifindex = (int)if_nametoindex(name);
	if (ifindex == 0)
		fail(name);
	return ifindex;
}

static int bound_socket(int type, unsigned protocol, int ifindex)
{
	int fd = socket(AF_PACKET, type | SOCK_CLOEXEC, 0);
	if (fd < 0)
		fail("socket");
	struct sockaddr_ll address;
	memset(&address, 0, sizeof address);
	address.sll_family = AF_PACKET;
	address.sll_protocol = htons((unsigned short)protocol);
	address.sll_ifindex = ifindex;
	if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0)
		fail("bind");
	return fd;
}

/*
 * One receiving socket for each type and protocol, kept for the run and given
 * each case's filter in turn: closing a packet socket waits for the network
 * stack's readers to finish, which would be most of a case's time.
 */
struct receiver {
	int type;
	unsigned protocol;
	int fd;
};
static struct receiver receivers[16];
static size_t receiver_count;

static int receiver_for(int type, unsigned protocol, int ifindex)
{
	for (size_t i = 0; i < receiver_count; i++)
		if (receivers[i].type == type && receivers[i].protocol == protocol)
			return receivers[i].fd;
	if (receiver_count == sizeof receivers / sizeof *receivers) {
		fprintf(stderr, "too many kinds of receiver\n");
		exit(2);
	}
	receivers[receiver_count] = (struct receiver){type, protocol, bound_socket(type, protocol, ifindex)};
	return receivers[receiver_count++].fd;
}

static void send_frame(int fd, int ifindex, const unsigned char *frame, size_t length)
{
	struct sockaddr_ll address;
	memset(&address, 0, sizeof address);
	address.sll_family = AF_PACKET;
	address.sll_ifindex = ifindex;
	address.sll_halen = ETH_ALEN;
	memcpy(address.sll_addr, frame, ETH_ALEN);
	if (sendto(fd, frame, length, 0, (struct sockaddr *)&address, sizeof address) != (ssize_t)length)
		fail("sendto");
}

static size_t parse_hex(const char *text, unsigned char *out, size_t room)
{
	size_t n = 0;
	for (; text[0] && text[1] && n < room; text += 2) {
		char pair[3] = {text[0], text[1], 0};
		out[n++] = (unsigned char)strtoul(pair, NULL, 16);
	}
	return n;
}

static size_t parse_filter(char *text, struct sock_filter *out, size_t room)
{
	size_t n = 0;
	if (strcmp(text, "-") == 0)
		return 0;
	for (char *save = NULL, *insn = strtok_r(text, ",", &save); insn && n < room;
	     insn = strtok_r(NULL, ",", &save)) {
		unsigned code, jt, jf, k;
		if (sscanf(insn, "%x:%x:%x:%x", &code, &jt, &jf, &k) != 4) {
			fprintf(stderr, "bad instruction %s\n", insn);
			exit(2);
		}
		out[n++] = (struct sock_filter){(unsigned short)code, (unsigned char)jt, (unsigned char)jf, k};
	}
	return n;
}

static void send_sentinel(int fd, int ifindex, unsigned serial)
{
	unsigned char sentinel[SENTINEL_LENGTH] = {0x06, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x01,
	                                           SENTINEL_TYPE >> 8, SENTINEL_TYPE & 0xff};
	sentinel[14] = (unsigned char)(serial >> 24);
	sentinel[15] = (unsigned char)(serial >> 16);
	sentinel[16] = (unsigned char)(serial >> 8);
	sentinel[17] = (unsigned char)serial;
	send_frame(fd, ifindex, sentinel, sizeof sentinel);
}

/* Reads the unfiltered socket up to the sentinel numbered serial. */
static int await_sentinel(int monitor, unsigned serial, int wait_ms)
{
	unsigned char buffer[2048];
	for (;;) {
		struct pollfd ready = {monitor, POLLIN, 0};
		int got = poll(&ready, 1, wait_ms);
		if (got < 0)
			fail("poll");
		if (got == 0)
			return 0;
		ssize_t n = recv(monitor, buffer, sizeof buffer, 0);
		if (n < 0)
			fail("recv");
		if (n == SENTINEL_LENGTH && buffer[12] == SENTINEL_TYPE >> 8 &&
		    buffer[13] == (SENTINEL_TYPE & 0xff) &&
		    ((unsigned)buffer[14] << 24 | (unsigned)buffer[15] << 16 |
		     (unsigned)buffer[16] << 8 | buffer[17]) == serial)
			return 1;
	}
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: filter_probe FILE\n");
		return 2;
	}
	FILE *cases = fopen(argv[1], "r");
	if (!cases)
		fail(argv[1]);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	if (sched_setaffinity(0, sizeof one, &one) < 0)
		fail("sched_setaffinity");

	int sending = ifindex_of("va"), receiving = ifindex_of("vb");
	int sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	if (sender < 0)
		fail("socket");
	int monitor = bound_socket(SOCK_RAW, ETH_P_ALL, receiving);
	printf("ifindex %d\n", receiving);
	/*
	 * Until the kernel has seen va's carrier come up, which it does some time
	 * after the link is set up, va's queue discards what is sent, and sendto
	 * still succeeds: the cases start once a frame has crossed.
	 */
	unsigned serial = 0;
	int crossed = 0;
	for (int tries = 0; !crossed && tries < WAIT_MS / 20; tries++) {
		send_sentinel(sender, sending, serial);
		crossed = await_sentinel(monitor, serial, 20);
	}
	if (!crossed) {
		fprintf(stderr, "no frame crossed from va to vb within %d ms\n", WAIT_MS);
		return 1;
	}

	static struct sock_filter program[BPF_MAXINSNS + 2];
	static unsigned char frame[2048], view[2048];
	char *line = NULL;
	size_t line_room = 0;
	while (getline(&line, &line_room, cases) > 0) {
		char type_name[8], protocol_text[16];
		int filter_at = 0;
		if (sscanf(line, "%7s %15s %n", type_name, protocol_text, &filter_at) != 2 || !filter_at) {
			fprintf(stderr, "bad case %s", line);
			return 2;
		}
		char *filter_text = line + filter_at, *frame_text = strchr(filter_text, ' ');
		if (!frame_text) {
			fprintf(stderr, "bad case %s", line);
			return 2;
		}
		*frame_text++ = '\0';
		frame_text[strcspn(frame_text, "\n")] = '\0';
		char *how = strchr(frame_text, ' ');
		int outgoing = 0;
		unsigned tpid = 0, tci = 0;
		if (how) {
			*how++ = '\0';
			outgoing = strcmp(how, "out") == 0;
			if (!outgoing && sscanf(how, "tag %x %x", &tpid, &tci) != 2) {
				fprintf(stderr, "bad case %s", line);
				return 2;
			}
		}
		int type = strcmp(type_name, "dgram") == 0 ? SOCK_DGRAM : SOCK_RAW;
		struct sock_fprog filter = {(unsigned short)parse_filter(filter_text, program, BPF_MAXINSNS + 2),
		                            program};
		size_t length = parse_hex(frame_text, frame, sizeof frame);

		int receiver = receiver_for(type, (unsigned)strtoul(protocol_text, NULL, 16), receiving);
		if (setsockopt(receiver, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) < 0) {
			printf("refused %s\n", strerrorname_np(errno));
			continue;
		}
		/* What earlier cases sent, all of it in the queue once their second frame was seen. */
		ssize_t n;
		while ((n = recv(receiver, view, sizeof view, MSG_DONTWAIT)) >= 0)
			continue;
		if (errno != EAGAIN)
			fail("recv");
		if (tpid) {
			static unsigned char tagged[2052];
			memcpy(tagged, frame, 12);
			tagged[12] = (unsigned char)(tpid >> 8);
			tagged[13] = (unsigned char)tpid;
			tagged[14] = (unsigned char)(tci >> 8);
			tagged[15] = (unsigned char)tci;
			memcpy(tagged + 16, frame + 12, length - 12);
			send_frame(sender, sending, tagged, length + 4);
		} else {
			send_frame(sender, outgoing ? receiving : sending, frame, length);
		}
		send_sentinel(sender, sending, ++serial);
		if (!await_sentinel(monitor, serial, WAIT_MS)) {
			fprintf(stderr, "the second frame did not arrive within %d ms\n", WAIT_MS);
			return 1;
		}
		size_t offset = type == SOCK_DGRAM ? ETH_HLEN : 0;
		ssize_t kept = -1;
		/* The second frame may be queued too, if the filter keeps it. */
		while ((n = recv(receiver, view, sizeof view, MSG_DONTWAIT)) >= 0)
			if (kept < 0 && n > 0 && (size_t)n <= length - offset &&
			    memcmp(view, frame + offset, (size_t)n) == 0)
				kept = n;
		if (errno != EAGAIN)
			fail("recv");
		if (kept < 0)
			printf("dropped\n");
		else
			printf("kept %zd\n", kept);
	}
	free(line);
	fclose(cases);
	return 0;
}
