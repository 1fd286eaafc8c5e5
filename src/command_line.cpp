#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int quiet_mode;
int survey_mode;
int json_mode;
int metrics_mode;
int netns_mode;
int watch_mode;

void print_usage()
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t-q Quiet mode ( only report interface name ).\n\n");
}

void print_version()
{
	printf("sniffwatch %s\n", SNIFFWATCH_VERSION);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(0);
}

void read_options(int argc, char *argv[])
{
	int option;

	while ((option = getopt(argc, argv, "qhajmnwV")) != -1) {
		switch (option) {
		case 'h':
			print_usage();
			exit(0);
		case 'q':
			quiet_mode = 1;
			break;
		case 'a':
			survey_mode = 1;
			break;
		case 'j':
			survey_mode = 1;
			json_mode = 1;
			break;
		case 'm':
			survey_mode = 1;
			metrics_mode = 1;
			break;
		case 'n':
			survey_mode = 1;
			netns_mode = 1;
			break;
		case 'w':
			survey_mode = 1;
			watch_mode = 1;
			break;
		case 'V':
			print_version();
			break;
		default:
			// getopt has already said what was wrong.
			exit(1);
		}
	}
	// A metrics exposition is one survey's, not a stream of events.
	if (metrics_mode && watch_mode) {
		fputs("sniffwatch: -m and -w cannot be used together\n", stderr);
		exit(1);
	}
	if (metrics_mode && (quiet_mode || json_mode)) {
		fprintf(stderr, "sniffwatch: %s and -m cannot be used together\n", quiet_mode ? "-q" : "-j");
		exit(1);
	}
	if (quiet_mode && json_mode) {
		fputs("sniffwatch: -q and -j cannot be used together\n", stderr);
		exit(1);
	}
}
