/*
 * Times whole commands, interleaved round by round so that the machine's
 * drift hits every command alike.
 *
 *   spawn ROUNDS NAME=COMMAND[;COMMAND...] ...
 *
 * A COMMAND is words split at blanks; a NAME with several runs them one after
 * another as one measurement (wall and cpu added up, memory the largest).
 * Standard output goes to /dev/null. For each NAME one line:
 *   NAME WALL_MEDIAN_US CPU_MEDIAN_US MAXRSS_MEDIAN_KIB
 * A command that fails ends the benchmark with status 1.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { max_names = 8, max_commands = 4, max_words = 16 };

struct measured {
	const char *name;
	int commands;
	char *argv[max_commands][max_words + 1];
	double *wall, *cpu, *rss;
};

static double now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static double tv_us(struct timeval t)
{
	return t.tv_sec * 1e6 + t.tv_usec;
}

static void run_once(struct measured *m, int round, posix_spawn_file_actions_t *quiet)
{
	double wall = 0, cpu = 0, rss = 0;
	for (int c = 0; c < m->commands; c++) {
		pid_t pid;
		double start = now_us();
		if (posix_spawnp(&pid, m->argv[c][0], quiet, NULL, m->argv[c], environ) != 0) {
			perror(m->argv[c][0]);
			exit(1);
		}
		int status;
		struct rusage usage;
		if (wait4(pid, &status, 0, &usage) != pid) {
			perror("wait4");
			exit(1);
		}
		wall += now_us() - start;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "spawn: %s failed\n", m->argv[c][0]);
			exit(1);
		}
		cpu += tv_us(usage.ru_utime) + tv_us(usage.ru_stime);
		if (usage.ru_maxrss > rss)
			rss = usage.ru_maxrss;
	}
	m->wall[round] = wall;
	m->cpu[round] = cpu;
	m->rss[round] = rss;
}

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return (x > y) - (x < y);
}

static double median(double *values, int count)
{
	qsort(values, (size_t)count, sizeof *values, by_value);
	return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char *argv[])
{
	if (argc < 3 || argc - 2 > max_names) {
		fprintf(stderr, "usage: spawn ROUNDS NAME=COMMAND[;COMMAND...] ...\n");
		return 2;
	}
	int rounds = atoi(argv[1]), count = argc - 2;
	struct measured measured[max_names];
	for (int i = 0; i < count; i++) {
		struct measured *m = &measured[i];
		char *spec = argv[i + 2], *eq = strchr(spec, '=');
		if (eq == NULL || rounds < 1) {
			fprintf(stderr, "spawn: bad argument %s\n", spec);
			return 2;
		}
		*eq = '\0';
		m->name = spec;
		m->commands = 0;
		char *command_save, *command = strtok_r(eq + 1, ";", &command_save);
		for (; command != NULL && m->commands < max_commands;
		     command = strtok_r(NULL, ";", &command_save)) {
			int words = 0;
			char *word_save, *word = strtok_r(command, " ", &word_save);
			for (; word != NULL && words < max_words; word = strtok_r(NULL, " ", &word_save))
				m->argv[m->commands][words++] = word;
			m->argv[m->commands][words] = NULL;
			m->commands++;
		}
		m->wall = calloc((size_t)rounds, sizeof(double));
		m->cpu = calloc((size_t)rounds, sizeof(double));
		m->rss = calloc((size_t)rounds, sizeof(double));
		if (m->commands == 0 || !m->wall || !m->cpu || !m->rss) {
			fprintf(stderr, "spawn: bad argument %s\n", spec);
			return 2;
		}
	}

	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);

	// Each round starts with the next command, so no command always runs first.
	for (int round = 0; round < rounds; round++)
		for (int i = 0; i < count; i++)
			run_once(&measured[(round + i) % count], round, &quiet);

	for (int i = 0; i < count; i++) {
		struct measured *m = &measured[i];
		printf("%s %.1f %.1f %.0f\n", m->name, median(m->wall, rounds),
		       median(m->cpu, rounds), median(m->rss, rounds));
	}
	return 0;
}
