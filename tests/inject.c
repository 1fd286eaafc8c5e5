/*
 * LD_PRELOAD library that makes the kernel requests of a real sniffwatch run
 * fail on cue, and records which requests the run made.
 *
 *   INJECT_SOCKET=E          socket() fails with errno E
 *   INJECT_SIOCGIFCONF=N:E   the Nth list request fails with errno E
 *   INJECT_SIOCGIFFLAGS=N:E  the Nth flags request fails with errno E
 *   INJECT_SIZING_SHORT=K    the first list request with a null buffer answers
 *                            K records short, as if K addresses were added
 *                            just after they had been counted
 *   INJECT_LOG=FILE          appends a line for every socket and list or flags
 *                            request: "socket", "SIOCGIFCONF null",
 *                            "SIOCGIFCONF LEN" or "SIOCGIFFLAGS NAME"
 *
 * and those of its netlink dumps, each named by the netlink protocol P of its
 * socket (0 for rtnetlink, 4 for sock_diag):
 *
 *   INJECT_NETLINK_SOCKET=P:E  opening a netlink socket of protocol P fails
 *   INJECT_NETLINK_SEND=P:E    sending its request fails
 *   INJECT_NETLINK_RECV=P:E    the first read of its replies fails
 *   INJECT_NETLINK_ERROR=P:E   the kernel's first reply becomes an error reply
 *                              with errno E, as for a request it refuses
 *   INJECT_NETLINK_ERROR_AT=P:N:E  the first reply to the Nth request of
 *                              protocol P becomes an error reply with errno E,
 *                              as one namespace's kernel might refuse it
 *   INJECT_NETLINK_REFUSE=TYPE:NETNS:E  the first reply to each request of
 *                              message type TYPE (18 for RTM_GETLINK, 20 for
 *                              SOCK_DIAG_BY_FAMILY, 38 for RTM_GETQDISC, ...)
 *                              on a socket of the network namespace of the
 *                              file NETNS (such as /run/netns/blue; * for any)
 *                              becomes an error reply with errno E: a fault
 *                              by what is asked and where, which moves with
 *                              its request whatever the order of the others
 *   INJECT_NETLINK_INTR=P:N    the replies of the first N dumps carry
 *                              NLM_F_DUMP_INTR, as when the table changed
 *                              during the dump
 *   INJECT_NETLINK_STALL=P:N   the Nth request of protocol P waits an hour
 *                              before it is sent, as a kernel or a namespace
 *                              that holds the survey up would; the line
 *                              "stall" in INJECT_LOG says it has begun
 *   INJECT_NETLINK_NOTIFY=E    the first read of notifications (recv on a
 *                              netlink socket) fails with errno E
 *
 * and of bpf(2), made through syscall():
 *
 *   INJECT_BPF_PROG_GONE=ID    each BPF_PROG_GET_FD_BY_ID of program ID fails
 *                              with ENOENT, as if the program was unloaded
 *                              just after the survey had listed its id
 *   INJECT_BPF_PROG_REFUSED=ID:E  each BPF_PROG_GET_FD_BY_ID of program ID
 *                              fails with errno E
 *   INJECT_BPF_LINK_UNSETTLED=ID  each BPF_LINK_GET_FD_BY_ID of link ID fails
 *                              with EAGAIN, as for a link listed while the
 *                              kernel is still attaching it
 *   INJECT_BPF_INSNS_WITHHELD=ID  BPF_OBJ_GET_INFO_BY_FD of program ID answers
 *                              as a kernel that withholds the instructions
 *                              where they are asked for (a blinded program,
 *                              kernel addresses hidden from the caller): their
 *                              length given, the buffer left as it was and
 *                              its pointer zeroed
 *   INJECT_BPF_MAP_REFUSED=ID:E  each BPF_MAP_GET_FD_BY_ID of map ID fails
 *                              with errno E
 *   INJECT_BPF_QUERY_REFUSED=PATTERN:E  each BPF_PROG_QUERY whose target's
 *                              name matches PATTERN (fnmatch) fails with errno
 *                              E: a cgroup's directory by its last component,
 *                              a map as "anon_inode:bpf-map"
 *   INJECT_BPF_NONE=1          the lists of programs and links are empty, as
 *                              on a host with none: a test run as root sees
 *                              none of what other runs on the machine load
 *
 * and of opening files (open and openat):
 *
 *   INJECT_OPEN_REFUSED=PATTERN:E  opening a file or directory whose last path
 *                              component matches PATTERN (fnmatch) fails with
 *                              errno E
 *
 * and of the reading of a process's mappings:
 *
 *   INJECT_MAPS_STALL=1        each PROCMAP_QUERY (an ioctl of /proc/PID/maps)
 *                              waits an hour, as one waiting for the lock of
 *                              a memory that a process keeps taken would
 *   INJECT_MAPS_QUERY_ERROR=E  each PROCMAP_QUERY fails with errno E (ENOTTY
 *                              as on kernels before it, which have the maps
 *                              read as text)
 *
 * and of the asking of a socket's kind through its holder's table:
 *
 *   INJECT_GETXATTRAT_MISSING=1  getxattrat(2) fails with ENOSYS, as on
 *                              kernels before 6.13
 *   INJECT_KIND_DELAY_MS=N     each asking of a socket's kind (getxattr or
 *                              getxattrat of system.sockprotoname) takes N ms
 *                              more, as on a host too busy to answer at once
 *
 * A read that only peeks at the size of the next reply (MSG_PEEK) is not
 * one of the reads counted above, so that each failure lands on a read
 * that takes the replies.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/bpf.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int real_ioctl_call(int fd, unsigned long request);

static void log_call(const char *what, const char *detail)
{
	const char *path = getenv("INJECT_LOG");
	if (path == NULL)
		return;
	int saved_errno = errno;
	char line[64];
	int len = snprintf(line, sizeof line, "%s%s%s\n", what, *detail ? " " : "", detail);
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		if (write(fd, line, (size_t)len) != len)
			abort();
		close(fd);
	}
	errno = saved_errno;
}

enum { max_fds = 1024 };
/* Each descriptor's netlink protocol plus one, 0 for any other socket. */
static int netlink_protocol[max_fds];
static unsigned request_sequence[max_fds];
static int replies_read[max_fds];
static int dumps_sent[32];
/* The errno the first reply on each descriptor is to carry, 0 for none. */
static int refusal[max_fds];

/* Whether netlink socket fd is of the namespace of the file at path ("*":
 * any), as SIOCGSKNS shows it, or else the thread's. */
static int in_netns(int fd, const char *path)
{
	if (strcmp(path, "*") == 0)
		return 1;
	struct stat wanted, actual;
	if (stat(path, &wanted) < 0)
		return 0;
	int netns = real_ioctl_call(fd, SIOCGSKNS);
	int found = netns >= 0 ? fstat(netns, &actual) : stat("/proc/thread-self/ns/net", &actual);
	if (netns >= 0)
		close(netns);
	return found == 0 && actual.st_dev == wanted.st_dev && actual.st_ino == wanted.st_ino;
}

/* The errno INJECT_NETLINK_REFUSE gives the request in buffer on fd, or 0. */
static int refusal_for(int fd, const void *buffer, size_t len)
{
	const char *value = getenv("INJECT_NETLINK_REFUSE");
	int type, error;
	char path[256];
	if (value == NULL || len < sizeof(struct nlmsghdr) ||
	    sscanf(value, "%d:%255[^:]:%d", &type, path, &error) != 3)
		return 0;
	if (((const struct nlmsghdr *)buffer)->nlmsg_type != type || !in_netns(fd, path))
		return 0;
	return error;
}

/* Returns the errno to fail the count-th call with, or 0. */
static int failure_for(const char *variable, int count)
{
	const char *value = getenv(variable);
	int nth, error;
	if (value == NULL || sscanf(value, "%d:%d", &nth, &error) != 2)
		return 0;
	return nth == count ? error : 0;
}

int socket(int domain, int type, int protocol)
{
	static int (*real_socket)(int, int, int);
	if (real_socket == NULL)
		*(void **)&real_socket = dlsym(RTLD_NEXT, "socket");

	log_call("socket", "");
	const char *error = getenv("INJECT_SOCKET");
	if (error != NULL) {
		errno = atoi(error);
		return -1;
	}
	if (domain == AF_NETLINK) {
		int fail = failure_for("INJECT_NETLINK_SOCKET", protocol);
		if (fail != 0) {
			errno = fail;
			return -1;
		}
	}
	int fd = real_socket(domain, type, protocol);
	if (fd >= 0 && fd < max_fds)
		netlink_protocol[fd] = domain == AF_NETLINK ? protocol + 1 : 0;
	return fd;
}

static int is_netlink(int fd)
{
	return fd >= 0 && fd < max_fds && netlink_protocol[fd] > 0;
}

/* glibc declares the address as a transparent union. */
ssize_t sendto(int fd, const void *buffer, size_t len, int flags, __CONST_SOCKADDR_ARG to,
               socklen_t to_len)
{
	static ssize_t (*real_sendto)(int, const void *, size_t, int, __CONST_SOCKADDR_ARG,
	                              socklen_t);
	if (real_sendto == NULL)
		*(void **)&real_sendto = dlsym(RTLD_NEXT, "sendto");
	if (is_netlink(fd)) {
		int protocol = netlink_protocol[fd] - 1;
		int error = failure_for("INJECT_NETLINK_SEND", protocol);
		if (error != 0) {
			errno = error;
			return -1;
		}
		if (len >= sizeof(struct nlmsghdr))
			request_sequence[fd] = ((const struct nlmsghdr *)buffer)->nlmsg_seq;
		replies_read[fd] = 0;
		refusal[fd] = refusal_for(fd, buffer, len);
		dumps_sent[protocol & 31]++;
		const char *stall = getenv("INJECT_NETLINK_STALL");
		int stall_protocol, stall_request;
		if (stall != NULL && sscanf(stall, "%d:%d", &stall_protocol, &stall_request) == 2 &&
		    stall_protocol == protocol && dumps_sent[protocol & 31] == stall_request) {
			log_call("stall", "");
			sleep(3600);
		}
	}
	return real_sendto(fd, buffer, len, flags, to, to_len);
}

ssize_t recv(int fd, void *buffer, size_t len, int flags)
{
	static ssize_t (*real_recv)(int, void *, size_t, int);
	static int notifications_read;
	if (real_recv == NULL)
		*(void **)&real_recv = dlsym(RTLD_NEXT, "recv");
	const char *error = getenv("INJECT_NETLINK_NOTIFY");
	if (is_netlink(fd) && error != NULL && notifications_read++ == 0) {
		errno = atoi(error);
		return -1;
	}
	return real_recv(fd, buffer, len, flags);
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
	static ssize_t (*real_recvmsg)(int, struct msghdr *, int);
	if (real_recvmsg == NULL)
		*(void **)&real_recvmsg = dlsym(RTLD_NEXT, "recvmsg");
	if (!is_netlink(fd) || (flags & MSG_PEEK))
		return real_recvmsg(fd, message, flags);

	int protocol = netlink_protocol[fd] - 1;
	int first = replies_read[fd]++ == 0;
	int error = first ? failure_for("INJECT_NETLINK_RECV", protocol) : 0;
	if (error != 0) {
		errno = error;
		return -1;
	}
	ssize_t got = real_recvmsg(fd, message, flags);
	if (got <= 0 || message->msg_iovlen < 1)
		return got;
	char *buffer = message->msg_iov[0].iov_base;

	error = first ? failure_for("INJECT_NETLINK_ERROR", protocol) : 0;
	const char *error_at = getenv("INJECT_NETLINK_ERROR_AT");
	int at_protocol, at_request, at_error;
	if (first && error == 0 && error_at != NULL &&
	    sscanf(error_at, "%d:%d:%d", &at_protocol, &at_request, &at_error) == 3 &&
	    at_protocol == protocol && dumps_sent[protocol & 31] == at_request)
		error = at_error;
	if (first && error == 0)
		error = refusal[fd];
	if (error != 0 && message->msg_iov[0].iov_len >= NLMSG_SPACE(sizeof(struct nlmsgerr))) {
		struct nlmsghdr *reply = (struct nlmsghdr *)buffer;
		struct nlmsgerr *body = NLMSG_DATA(reply);
		memset(reply, 0, NLMSG_SPACE(sizeof *body));
		reply->nlmsg_len = NLMSG_LENGTH(sizeof *body);
		reply->nlmsg_type = NLMSG_ERROR;
		reply->nlmsg_seq = request_sequence[fd];
		body->error = -error;
		return (ssize_t)NLMSG_SPACE(sizeof *body);
	}

	const char *interrupt = getenv("INJECT_NETLINK_INTR");
	int intr_protocol, intr_dumps;
	if (interrupt != NULL && sscanf(interrupt, "%d:%d", &intr_protocol, &intr_dumps) == 2 &&
	    intr_protocol == protocol && dumps_sent[protocol & 31] <= intr_dumps) {
		size_t left = (size_t)got;
		for (struct nlmsghdr *reply = (struct nlmsghdr *)buffer; NLMSG_OK(reply, left);
		     reply = NLMSG_NEXT(reply, left))
			reply->nlmsg_flags |= NLM_F_DUMP_INTR;
	}
	return got;
}

static int (*real_ioctl)(int, unsigned long, ...);

static int real_ioctl_call(int fd, unsigned long request)
{
	if (real_ioctl == NULL)
		*(void **)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");
	return real_ioctl(fd, request);
}

int ioctl(int fd, unsigned long request, ...)
{
	static int list_requests, flags_requests, sizing_requests;
	if (real_ioctl == NULL)
		*(void **)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");

	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);

	/* PROCMAP_QUERY: _IOWR('f', 17, struct procmap_query), of 104 bytes,
	 * which the kernel headers of older systems do not have. */
	if (request == _IOWR('f', 17, char[104])) {
		if (getenv("INJECT_MAPS_STALL") != NULL)
			sleep(3600);
		const char *query_error = getenv("INJECT_MAPS_QUERY_ERROR");
		if (query_error != NULL) {
			errno = atoi(query_error);
			return -1;
		}
	}
	int error = 0;
	if (request == SIOCGIFCONF) {
		struct ifconf *list = arg;
		char len[16];
		snprintf(len, sizeof len, "%d", list->ifc_len);
		log_call("SIOCGIFCONF", list->ifc_buf == NULL ? "null" : len);
		error = failure_for("INJECT_SIOCGIFCONF", ++list_requests);
		const char *short_by = getenv("INJECT_SIZING_SHORT");
		if (error == 0 && list->ifc_buf == NULL && short_by != NULL && ++sizing_requests == 1) {
			int result = real_ioctl(fd, request, arg);
			int missing = atoi(short_by) * (int)sizeof(struct ifreq);
			if (result == 0)
				list->ifc_len = list->ifc_len > missing ? list->ifc_len - missing : 0;
			return result;
		}
	} else if (request == SIOCGIFFLAGS) {
		struct ifreq *record = arg;
		char name[IFNAMSIZ + 1] = "";
		memcpy(name, record->ifr_name, IFNAMSIZ);
		log_call("SIOCGIFFLAGS", name);
		error = failure_for("INJECT_SIOCGIFFLAGS", ++flags_requests);
	}
	if (error != 0) {
		errno = error;
		return -1;
	}
	return real_ioctl(fd, request, arg);
}

/* The errno that VARIABLE (PATTERN:E) gives a name, 0 for none. */
static int refused_name(const char *variable, const char *path)
{
	const char *value = getenv(variable);
	const char *colon = value != NULL ? strrchr(value, ':') : NULL;
	if (colon == NULL || path == NULL)
		return 0;
	char pattern[256];
	snprintf(pattern, sizeof pattern, "%.*s", (int)(colon - value), value);
	const char *slash = strrchr(path, '/');
	return fnmatch(pattern, slash != NULL ? slash + 1 : path, 0) == 0 ? atoi(colon + 1) : 0;
}


#define OPEN_WRAPPER(name, ...)                                                  \
	int name(__VA_ARGS__, int flags, ...)                                    \
	{                                                                        \
		static int (*real)(__VA_ARGS__, int, ...);                       \
		if (real == NULL)                                                \
			*(void **)&real = dlsym(RTLD_NEXT, #name);               \
		va_list list;                                                    \
		va_start(list, flags);                                           \
		mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(list, mode_t) : 0; \
		va_end(list);                                                    \
		int error = refused_name("INJECT_OPEN_REFUSED", path);                      \
		if (error != 0) {                                                \
			errno = error;                                           \
			return -1;                                               \
		}                                                                \
		return OPEN_CALL;                                                \
	}
#define OPEN_CALL real(path, flags, mode)
OPEN_WRAPPER(open, const char *path)
OPEN_WRAPPER(open64, const char *path)
#undef OPEN_CALL
#define OPEN_CALL real(directory, path, flags, mode)
OPEN_WRAPPER(openat, int directory, const char *path)
OPEN_WRAPPER(openat64, int directory, const char *path)
#undef OPEN_CALL

/* The errno INJECT_BPF_QUERY_REFUSED gives this request, 0 for none. */
static int refused_query(long number, const long *arg)
{
	if (number != SYS_bpf || arg[0] != BPF_PROG_QUERY || getenv("INJECT_BPF_QUERY_REFUSED") == NULL)
		return 0;
	char link[64], target[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%u", ((const union bpf_attr *)arg[1])->query.target_fd);
	ssize_t length = readlink(link, target, sizeof target - 1);
	if (length <= 0)
		return 0;
	target[length] = '\0';
	return refused_name("INJECT_BPF_QUERY_REFUSED", target);
}

/* The record of INJECT_BPF_INSNS_WITHHELD's program, when this request
 * (BPF_OBJ_GET_INFO_BY_FD of a program) asks for its instructions. */
static struct bpf_prog_info *withheld_from(long number, const long *arg, long (*real_syscall)(long, ...))
{
	const char *withheld = getenv("INJECT_BPF_INSNS_WITHHELD");
	if (number != SYS_bpf || arg[0] != BPF_OBJ_GET_INFO_BY_FD || withheld == NULL)
		return NULL;
	const union bpf_attr *attr = (const union bpf_attr *)arg[1];
	struct bpf_prog_info *info = (struct bpf_prog_info *)(uintptr_t)attr->info.info;
	char link[64], target[32];
	snprintf(link, sizeof link, "/proc/self/fd/%u", attr->info.bpf_fd);
	ssize_t length = readlink(link, target, sizeof target - 1);
	if (length <= 0 || (target[length] = '\0', strcmp(target, "anon_inode:bpf-prog") != 0) ||
	    attr->info.info_len < offsetof(struct bpf_prog_info, xlated_prog_insns) + sizeof info->xlated_prog_insns ||
	    info->xlated_prog_len == 0 || info->xlated_prog_insns == 0)
		return NULL;
	struct bpf_prog_info about = {0};
	union bpf_attr ask = {0};
	ask.info.bpf_fd = attr->info.bpf_fd;
	ask.info.info_len = sizeof about;
	ask.info.info = (uintptr_t)&about;
	if (real_syscall(SYS_bpf, BPF_OBJ_GET_INFO_BY_FD, &ask, sizeof ask) != 0 || about.id != strtoul(withheld, NULL, 10))
		return NULL;
	return info;
}

static void delay_kind(const char *name)
{
	const char *delay = getenv("INJECT_KIND_DELAY_MS");
	if (delay != NULL && strcmp(name, "system.sockprotoname") == 0)
		usleep((useconds_t)(strtoul(delay, NULL, 10) * 1000));
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
	static ssize_t (*real_getxattr)(const char *, const char *, void *, size_t);
	if (!real_getxattr)
		*(void **)&real_getxattr = dlsym(RTLD_NEXT, "getxattr");
	delay_kind(name);
	return real_getxattr(path, name, value, size);
}

/* syscall() hands on up to six arguments of a machine word each, and so does
 * this: reading more than the caller passed is what the C library's own does. */
long syscall(long number, ...)
{
	static long (*real_syscall)(long, ...);
	if (!real_syscall)
		*(void **)&real_syscall = dlsym(RTLD_NEXT, "syscall");
	va_list list;
	va_start(list, number);
	long arg[6];
	for (int i = 0; i < 6; i++)
		arg[i] = va_arg(list, long);
	va_end(list);
	if (number == SYS_bpf && (arg[0] == BPF_PROG_GET_NEXT_ID || arg[0] == BPF_LINK_GET_NEXT_ID) &&
	    getenv("INJECT_BPF_NONE") != NULL) {
		errno = ENOENT;
		return -1;
	}
	const char *gone = getenv("INJECT_BPF_PROG_GONE");
	if (number == SYS_bpf && arg[0] == BPF_PROG_GET_FD_BY_ID && gone != NULL) {
		const union bpf_attr *attr = (const union bpf_attr *)arg[1];
		if (attr->prog_id == strtoul(gone, NULL, 10)) {
			errno = ENOENT;
			return -1;
		}
	}
	const char *prog_refused = getenv("INJECT_BPF_PROG_REFUSED");
	unsigned long prog_refused_id;
	int prog_refused_error;
	if (number == SYS_bpf && arg[0] == BPF_PROG_GET_FD_BY_ID && prog_refused != NULL &&
	    sscanf(prog_refused, "%lu:%d", &prog_refused_id, &prog_refused_error) == 2 &&
	    ((const union bpf_attr *)arg[1])->prog_id == prog_refused_id) {
		errno = prog_refused_error;
		return -1;
	}
	const char *unsettled = getenv("INJECT_BPF_LINK_UNSETTLED");
	if (number == SYS_bpf && arg[0] == BPF_LINK_GET_FD_BY_ID && unsettled != NULL &&
	    ((const union bpf_attr *)arg[1])->link_id == strtoul(unsettled, NULL, 10)) {
		errno = EAGAIN;
		return -1;
	}
	const char *refused = getenv("INJECT_BPF_MAP_REFUSED");
	unsigned long refused_id;
	int refused_error;
	if (number == SYS_bpf && arg[0] == BPF_MAP_GET_FD_BY_ID && refused != NULL &&
	    sscanf(refused, "%lu:%d", &refused_id, &refused_error) == 2 &&
	    ((const union bpf_attr *)arg[1])->map_id == refused_id) {
		errno = refused_error;
		return -1;
	}
	int query_error = refused_query(number, arg);
	if (query_error != 0) {
		errno = query_error;
		return -1;
	}
	/* getxattrat, which the C library's headers here may not name. */
	if (number == 464 && getenv("INJECT_GETXATTRAT_MISSING") != NULL) {
		errno = ENOSYS;
		return -1;
	}
	if (number == 464)
		delay_kind((const char *)arg[3]);
	struct bpf_prog_info *withheld = withheld_from(number, arg, real_syscall);
	__u32 asked_length = withheld != NULL ? withheld->xlated_prog_len : 0;
	/* Asked for none, the kernel writes none and still gives the length. */
	if (withheld != NULL)
		withheld->xlated_prog_len = 0;
	long result = real_syscall(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
	if (withheld != NULL && result == 0)
		withheld->xlated_prog_insns = 0;
	else if (withheld != NULL)
		withheld->xlated_prog_len = asked_length;
	return result;
}
