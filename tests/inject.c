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
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
	return real_socket(domain, type, protocol);
}

int ioctl(int fd, unsigned long request, ...)
{
	static int (*real_ioctl)(int, unsigned long, ...);
	static int list_requests, flags_requests, sizing_requests;
	if (real_ioctl == NULL)
		*(void **)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");

	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);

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
