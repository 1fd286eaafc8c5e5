/*
 * Drives a link watcher (sniffwatch -w, ip monitor link) started as its
 * child with standard output to a pipe, in the current network namespace.
 *
 *   watch_driver latency [-n CHANGES] [-g GAP_US] [-o FILE] -l LINK -1 ON -0 OFF
 *                        [-r LINES | -t READY_MS] [-e] -- COMMAND...
 *   watch_driver memory  [-n CHANGES] -l LINK -1 ON -0 OFF [-r LINES] [-e] -- COMMAND...
 *   watch_driver idle    [-s SECONDS] [-r LINES] [-e] -- COMMAND...
 *   (-Q QUIET_MS in place of -r LINES in each)
 *
 * The command is ready once it has written LINES lines (the watch's state),
 * with -Q once QUIET_MS have passed with no line after its first (a state
 * whose length is not known beforehand, as a host's whose namespaces come and
 * go), or, with neither, READY_MS ms (300 by default) after it started (ip
 * monitor says nothing when it has subscribed, and drops what is announced
 * while it still reads its first list of links, long on a host of 20,000).
 * Each change flips IFF_PROMISC of LINK by SIOCSIFFLAGS, made
 * here rather than by ip so that no start-up of a program falls into the
 * time, and waits for its event: the next line matching the extended regular
 * expression ON, or OFF and not ON, as the flag now is. Any other line that
 * matches either is a stray event, counted. At the end the command gets
 * SIGTERM; with -e it must then exit 0.
 *
 * latency: CLOCK_MONOTONIC right before each request and right when its event
 *   line has been read, the changes GAP_US apart, so that each finds the
 *   command idle; with -o, each time in ns is added to FILE, a line each.
 *   Prints, with the command's CPU time over the changes (as for idle below),
 *     latency CHANGES MEDIAN_US P99_US MIN_US MAX_US STRAYS UTIME STIME CLK_TCK
 *             SCHED_NS
 * memory: changes one right after another's event, as fast as the command
 *   keeps up; VmRSS, VmHWM, RssAnon and RssFile of /proc/PID/status after
 *   the state and after 1, 10, 100, ... changes and the last. Prints for each
 *   such point
 *     memory EVENTS VMRSS_KIB VMHWM_KIB RSSANON_KIB RSSFILE_KIB SECONDS
 *   and then  strays STRAYS
 * idle: no change; from 1 s after the state (so that each 60-second survey of
 *   the watch falls inside, none at an edge) for SECONDS, the command's CPU
 *   time. Prints
 *     idle WALL_NS TICKS CLK_TCK SCHED_NS RUNS LINES VMRSS_KIB VMHWM_KIB
 *   TICKS being utime + stime of /proc/PID/stat (UTIME and STIME apart),
 *   SCHED_NS and RUNS the run time (the same time, in ns) and the times it
 *   was put on a CPU, of /proc/PID/schedstat, LINES what it wrote after its
 *   state.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static pid_t child = -1;
static int from_child = -1;

static void fail(const char *what)
{
	fprintf(stderr, "watch_driver: %s\n", what);
	if (child > 0) {
		kill(child, SIGKILL);
		waitpid(child, NULL, 0);
	}
	exit(1);
}

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Lines of the child's output, read as they come. */
static char buffer[1 << 16];
static size_t filled, taken;
static char line[sizeof buffer];

/* The next whole line into line[], false when none came by deadline (ns). */
static int next_line(long long deadline)
{
	for (;;) {
		char *end = memchr(buffer + taken, '\n', filled - taken);
		if (end != NULL) {
			size_t len = (size_t)(end - (buffer + taken));
			memcpy(line, buffer + taken, len);
			line[len] = '\0';
			taken += len + 1;
			return 1;
		}
		if (taken > 0) {
			memmove(buffer, buffer + taken, filled - taken);
			filled -= taken;
			taken = 0;
		}
		if (filled == sizeof buffer)
			fail("a line longer than the buffer");
		long long left = deadline - now_ns();
		if (left <= 0)
			return 0;
		struct pollfd p = {from_child, POLLIN, 0};
		int ready = poll(&p, 1, (int)((left + 999999) / 1000000));
		if (ready < 0 && errno != EINTR)
			fail("poll failed");
		if (ready <= 0)
			continue;
		ssize_t got = read(from_child, buffer + filled, sizeof buffer - filled);
		if (got < 0 && errno != EINTR)
			fail("read failed");
		if (got == 0)
			fail("the command closed its output (did it fail?)");
		if (got > 0)
			filled += (size_t)got;
	}
}

static void start(char **command)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("pipe failed");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
	if (posix_spawnp(&child, command[0], &actions, NULL, command, environ) != 0) {
		child = -1;
		fail("cannot start the command");
	}
	close(fds[1]);
	from_child = fds[0];
}

static long quiet_ms;

static void wait_ready(long ready_lines, long ready_ms)
{
	if (quiet_ms > 0) {
		if (!next_line(now_ns() + 300000000000LL))
			fail("the command did not write its state within 300 s");
		while (next_line(now_ns() + quiet_ms * 1000000LL)) {
		}
		return;
	}
	for (long i = 0; i < ready_lines; i++)
		if (!next_line(now_ns() + 300000000000LL))
			fail("the command did not write its state within 300 s");
	if (ready_lines == 0)
		usleep((useconds_t)ready_ms * 1000);
}

/* SIGTERM, then its end; with must_exit_0, anything but exit 0 fails. */
static void finish(int must_exit_0)
{
	kill(child, SIGTERM);
	int status;
	pid_t ended = 0;
	for (int tries = 0; ended == 0 && tries < 500; tries++) {
		ended = waitpid(child, &status, WNOHANG);
		if (ended == 0)
			usleep(10000);
	}
	if (ended == 0)
		fail("the command did not end within 5 s of SIGTERM");
	if (ended != child)
		fail("waitpid failed");
	child = -1;
	int clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (!clean && (must_exit_0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM))
		fail("the command did not end cleanly on SIGTERM");
}

static void read_status(long *rss, long *hwm, long *anon, long *file)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", (int)child);
	FILE *f = fopen(path, "r");
	if (f == NULL)
		fail("cannot read /proc/PID/status");
	char text[256];
	*rss = *hwm = *anon = *file = -1;
	while (fgets(text, sizeof text, f)) {
		sscanf(text, "VmRSS: %ld", rss);
		sscanf(text, "VmHWM: %ld", hwm);
		sscanf(text, "RssAnon: %ld", anon);
		sscanf(text, "RssFile: %ld", file);
	}
	fclose(f);
	if (*rss < 0 || *hwm < 0 || *anon < 0 || *file < 0)
		fail("no VmRSS, VmHWM, RssAnon or RssFile in /proc/PID/status");
}

static void read_cpu(long long *utime_ticks, long long *stime_ticks, long long *sched_ns,
                     long long *wakeups)
{
	char path[64], text[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
	FILE *f = fopen(path, "r");
	if (f == NULL || !fgets(text, sizeof text, f))
		fail("cannot read /proc/PID/stat");
	fclose(f);
	/* The name may hold anything; the fields after it start at the last ')'. */
	char *p = strrchr(text, ')');
	unsigned long long utime, stime;
	if (p == NULL ||
	    sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
		fail("cannot parse /proc/PID/stat");
	*utime_ticks = (long long)utime;
	*stime_ticks = (long long)stime;

	snprintf(path, sizeof path, "/proc/%d/schedstat", (int)child);
	f = fopen(path, "r");
	if (f == NULL || fscanf(f, "%lld %*d %lld", sched_ns, wakeups) != 2)
		fail("cannot read /proc/PID/schedstat");
	fclose(f);
}

/* The link's promiscuous flag, flipped the way ip link set promisc does. */
static int sock = -1;
static struct ifreq link_request;

static int flip(void)
{
	if (ioctl(sock, SIOCGIFFLAGS, &link_request) != 0)
		fail("SIOCGIFFLAGS failed");
	link_request.ifr_flags ^= IFF_PROMISC;
	if (ioctl(sock, SIOCSIFFLAGS, &link_request) != 0)
		fail("SIOCSIFFLAGS failed");
	return (link_request.ifr_flags & IFF_PROMISC) != 0;
}

static regex_t on_event, off_event;
static long strays;

/* Reads up to the event that says the flag is now on (or off). */
static void wait_event(int on, long change)
{
	long long deadline = now_ns() + 5000000000LL;
	for (;;) {
		if (!next_line(deadline)) {
			char what[96];
			snprintf(what, sizeof what, "no event within 5 s for change %ld", change);
			fail(what);
		}
		int says_on = regexec(&on_event, line, 0, NULL, 0) == 0;
		int says_off = !says_on && regexec(&off_event, line, 0, NULL, 0) == 0;
		if (on ? says_on : says_off)
			return;
		strays += says_on || says_off;
	}
}

/* Strays that come after the last change. */
static void drain(long long for_ns)
{
	long long deadline = now_ns() + for_ns;
	while (next_line(deadline))
		strays += regexec(&on_event, line, 0, NULL, 0) == 0 ||
		          regexec(&off_event, line, 0, NULL, 0) == 0;
}

static int by_value(const void *a, const void *b)
{
	long long x = *(const long long *)a, y = *(const long long *)b;
	return (x > y) - (x < y);
}

static void usage(void)
{
	fprintf(stderr, "usage: watch_driver latency|memory|idle [-n CHANGES] [-g GAP_US] [-o FILE] [-s SECONDS]\n"
	                "       [-l LINK -1 ON -0 OFF] [-r LINES | -Q QUIET_MS | -t READY_MS] [-e] -- COMMAND...\n");
	exit(2);
}

int main(int argc, char *argv[])
{
	if (argc < 2)
		usage();
	const char *mode = argv[1];
	long changes = 1000, gap_us = 5000, seconds = 300, ready_lines = 0, ready_ms = 300;
	const char *link = NULL, *on = NULL, *off = NULL, *times = NULL;
	int must_exit_0 = 0, option;
	optind = 2;
	while ((option = getopt(argc, argv, "+n:g:s:o:l:1:0:r:Q:t:e")) != -1) {
		switch (option) {
		case 'n': changes = atol(optarg); break;
		case 'g': gap_us = atol(optarg); break;
		case 's': seconds = atol(optarg); break;
		case 'o': times = optarg; break;
		case 'l': link = optarg; break;
		case '1': on = optarg; break;
		case '0': off = optarg; break;
		case 'r': ready_lines = atol(optarg); break;
		case 'Q': quiet_ms = atol(optarg); break;
		case 't': ready_ms = atol(optarg); break;
		case 'e': must_exit_0 = 1; break;
		default: usage();
		}
	}
	char **command = argv + optind;
	int idle = strcmp(mode, "idle") == 0;
	int latency = strcmp(mode, "latency") == 0;
	if (*command == NULL || changes < 1 || seconds < 1 ||
	    (!idle && !latency && strcmp(mode, "memory") != 0) ||
	    (!idle && (link == NULL || on == NULL || off == NULL)))
		usage();
	/* A reader gone would otherwise kill it silently. */
	signal(SIGPIPE, SIG_IGN);

	if (!idle) {
		if (regcomp(&on_event, on, REG_EXTENDED | REG_NOSUB) != 0 ||
		    regcomp(&off_event, off, REG_EXTENDED | REG_NOSUB) != 0)
			fail("bad regular expression");
		if (strlen(link) >= IFNAMSIZ)
			fail("link name too long");
		strcpy(link_request.ifr_name, link);
		sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (sock < 0)
			fail("socket failed");
	}

	start(command);
	wait_ready(ready_lines, ready_ms);

	if (latency) {
		long long *took = calloc((size_t)changes, sizeof *took);
		if (took == NULL)
			fail("out of memory");
		long long user0, system0, sched0, woken0, user1, system1, sched1, woken1;
		read_cpu(&user0, &system0, &sched0, &woken0);
		for (long i = 0; i < changes; i++) {
			usleep((useconds_t)gap_us);
			long long before = now_ns();
			int now_on = flip();
			wait_event(now_on, i + 1);
			took[i] = now_ns() - before;
		}
		drain(200000000);
		read_cpu(&user1, &system1, &sched1, &woken1);
		finish(must_exit_0);
		if (times != NULL) {
			FILE *out = fopen(times, "a");
			for (long i = 0; out != NULL && i < changes; i++)
				fprintf(out, "%lld\n", took[i]);
			if (out == NULL || fclose(out) != 0)
				fail("cannot write the times");
		}
		qsort(took, (size_t)changes, sizeof *took, by_value);
		double median = changes % 2 ? took[changes / 2]
		                            : (took[changes / 2 - 1] + took[changes / 2]) / 2.0;
		/* Nearest rank: the value 99 % of the changes do not exceed. */
		long rank = (changes * 99 + 99) / 100;
		printf("latency %ld %.1f %.1f %.1f %.1f %ld %lld %lld %ld %lld\n", changes, median / 1e3,
		       took[rank - 1] / 1e3, took[0] / 1e3, took[changes - 1] / 1e3, strays, user1 - user0,
		       system1 - system0, sysconf(_SC_CLK_TCK), sched1 - sched0);
	} else if (!idle) {
		long long began = now_ns();
		long rss, hwm, anon, file;
		read_status(&rss, &hwm, &anon, &file);
		printf("memory 0 %ld %ld %ld %ld 0\n", rss, hwm, anon, file);
		long next_point = 1;
		for (long i = 1; i <= changes; i++) {
			wait_event(flip(), i);
			if (i == next_point || i == changes) {
				read_status(&rss, &hwm, &anon, &file);
				printf("memory %ld %ld %ld %ld %ld %.3f\n", i, rss, hwm, anon, file,
				       (now_ns() - began) / 1e9);
				while (next_point <= i)
					next_point *= 10;
			}
		}
		drain(200000000);
		finish(must_exit_0);
		printf("strays %ld\n", strays);
	} else {
		long lines = 0;
		long long deadline = now_ns() + 1000000000LL;
		while (next_line(deadline))
			lines++;
		long long user0, system0, sched0, woken0, user1, system1, sched1, woken1;
		long long began = now_ns();
		read_cpu(&user0, &system0, &sched0, &woken0);
		deadline = began + seconds * 1000000000LL;
		while (next_line(deadline))
			lines++;
		read_cpu(&user1, &system1, &sched1, &woken1);
		long long wall = now_ns() - began;
		long rss, hwm, anon, file;
		read_status(&rss, &hwm, &anon, &file);
		finish(must_exit_0);
		printf("idle %lld %lld %ld %lld %lld %ld %ld %ld\n", wall, user1 + system1 - user0 - system0, sysconf(_SC_CLK_TCK),
		       sched1 - sched0, woken1 - woken0, lines, rss, hwm);
	}
	return 0;
}
