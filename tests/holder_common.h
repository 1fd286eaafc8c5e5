/*
 * What every socket holder of the tests shares: a child that holds its
 * sockets until killed, at a pid known in advance when asked, and a parent
 * that prints the inodes the child sends it, one a line, and exits, so that
 * a test reads them from the holder's output once everything is in place.
 */
#ifndef SNIFFWATCH_TESTS_HOLDER_COMMON_H
#define SNIFFWATCH_TESTS_HOLDER_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static inline void fail(const char *what)
{
	perror(what);
	_exit(1);
}

/* The command name the survey shows for this process. */
static inline void take_name(const char *comm)
{
	if (prctl(PR_SET_NAME, comm) < 0)
		fail("PR_SET_NAME");
}

/* The next fork of this pid namespace gets PID + 1. */
static inline void set_last_pid(int pid)
{
	FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
	if (last == NULL || fprintf(last, "%d", pid) < 0 || fclose(last) != 0)
		fail("ns_last_pid");
}

/* Forks the holder, at pid FIRST_PID when it is above 0. The child keeps
 * ready[1], to send its inodes on, and the parent ready[0], so that a
 * holder that fails leaves the parent's read at the end of the pipe. */
static inline pid_t fork_holder(int first_pid, int ready[2])
{
	if (pipe(ready) < 0)
		fail("pipe");
	if (first_pid > 0)
		set_last_pid(first_pid - 1);
	pid_t child = fork();
	if (child < 0)
		fail("fork");
	if (child == 0)
		close(ready[0]);
	else
		close(ready[1]);
	return child;
}

static inline unsigned long long inode_of(int sock)
{
	struct stat about;
	if (fstat(sock, &about) < 0)
		fail("fstat");
	return about.st_ino;
}

static inline void send_inode(int ready, unsigned long long inode)
{
	if (write(ready, &inode, sizeof inode) != sizeof inode)
		fail("write");
}

/* The parent's part: COUNT inodes read, and printed when the holder has the
 * pid asked for, if one was. Read even when it has another: a parent gone
 * before the child's write would end the child by SIGPIPE, and a test that
 * goes on with the pid it was told would find no such process. Returns the
 * program's exit status. */
static inline int report_inodes(const char *program, pid_t child, int first_pid, int ready, int count)
{
	int other_pid = first_pid > 0 && child != first_pid;
	for (int i = 0; i < count; i++) {
		unsigned long long inode;
		if (read(ready, &inode, sizeof inode) != sizeof inode) {
			fprintf(stderr, "%s: the holder failed\n", program);
			return 1;
		}
		if (!other_pid)
			printf("%llu\n", inode);
	}
	if (other_pid) {
		fprintf(stderr, "%s: got pid %d, not %d\n", program, (int)child, first_pid);
		return 1;
	}
	return 0;
}

/* The holder's standard streams go to /dev/null, so that a test reading the
 * program's output to its end is not held up by a child that outlives it. */
_Noreturn static inline void hold_until_killed(void)
{
	if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
	    !freopen("/dev/null", "w", stderr))
		_exit(1);
	for (;;)
		pause();
}

/* Until the process's main thread has ended: a zombie, its state in
 * /proc/PID/stat (after the command name, which may hold anything). */
static inline void await_leader_exit(const char *program)
{
	char path[64], stat[512];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)getpid());
	for (int tries = 0; tries < 6000; tries++) {
		FILE *file = fopen(path, "r");
		size_t got = file != NULL ? fread(stat, 1, sizeof stat - 1, file) : 0;
		if (file != NULL)
			fclose(file);
		stat[got] = '\0';
		const char *end = strrchr(stat, ')');
		if (end != NULL && end[1] == ' ' && end[2] == 'Z')
			return;
		struct timespec pause_for = {0, 10 * 1000 * 1000};
		nanosleep(&pause_for, NULL);
	}
	fprintf(stderr, "%s: the main thread has not ended\n", program);
	_exit(1);
}

#endif
