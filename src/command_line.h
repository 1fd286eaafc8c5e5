#ifndef SNIFFWATCH_COMMAND_LINE_H
#define SNIFFWATCH_COMMAND_LINE_H

// Set by -q: print only the names of promiscuous interfaces. Nothing clears it.
extern int quiet_mode;

// Returns only when the scan is to run: -h exits 0, an unknown option exits 1.
void read_options(int argc, char *argv[]);
void print_usage();

#endif
