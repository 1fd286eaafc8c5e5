#ifndef SNIFFWATCH_PROC_SCAN_H
#define SNIFFWATCH_PROC_SCAN_H

// What /proc tells of one process, as far as this user may see: another
// user's descriptors are hidden unless we are root.

#include <cstddef>

// Calls visit with the number and inode of each of process pid's descriptors
// that is a socket, until visit returns -1, which is then returned; 0
// otherwise. A process gone, or hidden from this user, has none.
int for_each_socket(int pid, int (*visit)(int fd, unsigned long long inode, void *context),
                    void *context);

// The process's command name into comm (size bytes with the NUL), without the
// newline the kernel ends it with; empty when it cannot be read.
void read_comm(int pid, char *comm, size_t size);

#endif
