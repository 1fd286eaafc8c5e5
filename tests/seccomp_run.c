/*
 * Runs a command under a unit's system-call filter as systemd applies it
 * where systemd is not there to: every call named in ALLOWED (one name a
 * line, the groups already expanded) is let through, any other fails with
 * ERRNO (SystemCallErrorNumber=) or, without -e, kills the process with
 * SIGSYS; calls of another architecture than x86-64 and i386 are killed,
 * and so are x32's. No new privileges, as the units say.
 *
 *   seccomp_run [-e ERRNO] ALLOWED COMMAND [ARG...]
 *
 * i386 counts as native too, so that a 32-bit build of the tool under test
 * meets the same list as on a 32-bit host.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "syscall_tables.h"

#define MAX_INSTRUCTIONS 4096
#define X32_BIT 0x40000000U

static struct sock_filter program[MAX_INSTRUCTIONS];
static unsigned length;

static void add(struct sock_filter instruction)
{
	if (length == MAX_INSTRUCTIONS) {
		fprintf(stderr, "seccomp_run: the filter is too long\n");
		exit(2);
	}
	program[length++] = instruction;
}

static int allowed(char names[][64], size_t count, const char *name)
{
	for (size_t i = 0; i < count; i++)
		if (strcmp(names[i], name) == 0)
			return 1;
	return 0;
}

static void add_table(const struct syscall_name *table, size_t size, char names[][64], size_t count,
                      unsigned refused)
{
	add((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
	for (size_t i = 0; i < size; i++) {
		if (!allowed(names, count, table[i].name))
			continue;
		add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table[i].number, 0, 1));
		add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	}
	add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, refused));
}

int main(int argc, char *argv[])
{
	unsigned refused = SECCOMP_RET_KILL_PROCESS;
	int first = 1;
	if (argc > 2 && strcmp(argv[1], "-e") == 0) {
		refused = SECCOMP_RET_ERRNO | ((unsigned)atoi(argv[2]) & SECCOMP_RET_DATA);
		first = 3;
	}
	if (argc < first + 2) {
		fprintf(stderr, "usage: seccomp_run [-e ERRNO] ALLOWED COMMAND [ARG...]\n");
		return 2;
	}
	FILE *list = fopen(argv[first], "r");
	if (list == NULL) {
		perror(argv[first]);
		return 2;
	}
	static char names[1024][64];
	size_t count = 0;
	while (count < 1024 && fgets(names[count], sizeof names[count], list) != NULL) {
		names[count][strcspn(names[count], "\n")] = '\0';
		if (names[count][0] != '\0')
			count++;
	}
	fclose(list);

	// The architecture first, each with its own numbers.
	add((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
	add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 1));
	unsigned to_64 = length;
	add((struct sock_filter)BPF_STMT(BPF_JMP | BPF_JA, 0));
	add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1));
	unsigned to_32 = length;
	add((struct sock_filter)BPF_STMT(BPF_JMP | BPF_JA, 0));
	add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));

	program[to_64].k = length - to_64 - 1;
	add((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
	add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32_BIT, 0, 1));
	add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
	add_table(x86_64_calls, sizeof x86_64_calls / sizeof *x86_64_calls, names, count, refused);
	program[to_32].k = length - to_32 - 1;
	add_table(i386_calls, sizeof i386_calls / sizeof *i386_calls, names, count, refused);

	struct sock_fprog filter = {(unsigned short)length, program};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) < 0) {
		perror("seccomp_run: the filter");
		return 2;
	}
	execvp(argv[first + 1], argv + first + 1);
	perror(argv[first + 1]);
	return 127;
}
