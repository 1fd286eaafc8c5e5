// Binds a netfilter log group or queue with the copy mode given, as a
// receiver of NFLOG or NFQUEUE copies does, and waits to be killed:
//   nfnl_receiver log|queue GROUP none|meta|packet RANGE
#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Builds nfnetlink configuration messages by hand in one fixed buffer and sends them over a
// netlink socket, reading the kernel's answer to each before going on. For every message, start
// lays down the two headers, add_attribute appends at the length recorded so far, and configure
// sends exactly that many bytes, so nlmsg_len is what ties the three together. main binds the
// group or queue first and sets its copy mode in a second message. The socket then stays open
// while the process sleeps, since closing it would end the binding.
struct request {
	struct nlmsghdr header;
	struct nfgenmsg generation;
	char attributes[64];
};

static void add_attribute(struct request *request, unsigned short type, const void *data,
                          size_t len)
{
	// The attribute goes at the aligned end of the message. The caller keeps the total within the
	// 64 bytes of attributes.
	struct nlattr *attribute = (struct nlattr *)((char *)request + NLMSG_ALIGN(request->header.nlmsg_len));
	attribute->nla_type = type;
	// nla_len leaves out the padding, while the message length takes it in: a 1-byte command after
	// the 20 bytes of headers gives nla_len 5 and a message of 28.
	attribute->nla_len = (unsigned short)(NLA_HDRLEN + len);
	memcpy((char *)attribute + NLA_HDRLEN, data, len);
	request->header.nlmsg_len = NLMSG_ALIGN(request->header.nlmsg_len) + NLA_ALIGN(attribute->nla_len);
}

// Sends one configuration message and reads its acknowledgement.
static int configure(int sock, struct request *request)
{
	if (send(sock, request, request->header.nlmsg_len, 0) < 0)
		return -1;
	char reply[256];
	ssize_t got = recv(sock, reply, sizeof reply, 0);
	// An acknowledgement is an error message whose code is 0, so anything shorter than that
	// structure counts as failure.
	if (got < (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)))
		return -1;
	const struct nlmsgerr *error = NLMSG_DATA((const struct nlmsghdr *)reply);
	return error->error == 0 ? 0 : -1;
}

static void start(struct request *request, unsigned subsystem, unsigned type, unsigned group)
{
	// The same buffer serves both messages: clearing it drops the attribute of the one before.
	memset(request, 0, sizeof *request);
	request->header.nlmsg_len = NLMSG_LENGTH(sizeof request->generation);
	// The subsystem is the high byte and the message the low one: log (4) with its config message
	// (1) gives 0x0401.
	request->header.nlmsg_type = (unsigned short)((subsystem << 8) | type);
	// Without NLM_F_ACK the kernel would stay silent on success and configure would block in recv.
	request->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	request->generation.nfgen_family = AF_UNSPEC;
	request->generation.version = NFNETLINK_V0;
	request->generation.res_id = htons((unsigned short)group);
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: nfnl_receiver log|queue GROUP none|meta|packet RANGE\n");
		return 2;
	}
	int log = strcmp(argv[1], "log") == 0;
	unsigned group = (unsigned)strtoul(argv[2], NULL, 10);
	// Logs and queues number their copy modes alike; any other word, not just none, gives 0.
	unsigned char mode = strcmp(argv[3], "packet") == 0 ? 2 : strcmp(argv[3], "meta") == 0 ? 1 : 0;
	unsigned range = (unsigned)strtoul(argv[4], NULL, 10);
	int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
	if (sock < 0) {
		perror("socket");
		return 1;
	}
	struct request request;
	if (log) {
		start(&request, NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, group);
		struct nfulnl_msg_config_cmd bind = {NFULNL_CFG_CMD_BIND};
		add_attribute(&request, NFULA_CFG_CMD, &bind, sizeof bind);
		if (configure(sock, &request) < 0) {
			perror("bind log group");
			return 1;
		}
		start(&request, NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, group);
		struct nfulnl_msg_config_mode copy = {htonl(range), mode, 0};
		add_attribute(&request, NFULA_CFG_MODE, &copy, sizeof copy);
	} else {
		start(&request, NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG, group);
		struct nfqnl_msg_config_cmd bind = {NFQNL_CFG_CMD_BIND, 0, 0};
		add_attribute(&request, NFQA_CFG_CMD, &bind, sizeof bind);
		if (configure(sock, &request) < 0) {
			perror("bind queue");
			return 1;
		}
		start(&request, NFNL_SUBSYS_QUEUE, NFQNL_MSG_CONFIG, group);
		struct nfqnl_msg_config_params copy = {htonl(range), mode};
		add_attribute(&request, NFQA_CFG_PARAMS, &copy, sizeof copy);
	}
	if (configure(sock, &request) < 0) {
		perror("copy mode");
		return 1;
	}
	// The caller waits for this line before it looks.
	puts("bound");
	// Standard output into a pipe is fully buffered and the process never exits by itself, so
	// unflushed the line would not arrive.
	fflush(stdout);
	for (;;)
		pause();
}
