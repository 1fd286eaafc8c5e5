#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int quiet_mode;

void print_usage()
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t-q Quiet mode ( only report interface name ).\n\n");
}

void read_options(int argc, char *argv[])
{
	int option;

	while ((option = getopt(argc, argv, "qh")) != -1) {
		switch (option) {
		case 'h':
			print_usage();
			exit(0);
		case 'q':
			quiet_mode = 1;
			break;
		default:
			// getopt has already said what was wrong.
			exit(1);
		}
	}
}
