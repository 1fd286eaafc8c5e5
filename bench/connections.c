/*
 * Holds TCP connections over loopback, as a busy node's services do, so that
 * the host's socket tables are large: COUNT connections (both ends, 2 * COUNT
 * sockets), spread over processes of 10,000 descriptors each, all in
 * the current network namespace. Prints "ready" once they are all up, then
 * holds them until killed.
 *
 *   connections COUNT
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

enum { per_process = 5000 };

static int listener(int port)
{
	int sock = socket(AF_INET, SOCK_STREAM, 0);
	int on = 1;
	setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port),
	                              .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	if (bind(sock, (struct sockaddr *)&address, sizeof address) < 0 || listen(sock, 4096) < 0) {
		perror("connections: listen");
		exit(1);
	}
	return sock;
}

static void hold(int first, int count, int port)
{
	int server = listener(port);
	for (int i = 0; i < count; i++) {
		int n = first + i;
		int client = socket(AF_INET, SOCK_STREAM, 0);
		/* Sources spread over 127/8, so that no port range runs out. */
		struct sockaddr_in source = {.sin_family = AF_INET,
		                             .sin_addr.s_addr = htonl(0x7f000001 + 1 + n % 250)};
		struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons(port),
		                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
		if (bind(client, (struct sockaddr *)&source, sizeof source) < 0 ||
		    connect(client, (struct sockaddr *)&target, sizeof target) < 0 ||
		    accept(server, NULL, NULL) < 0) {
			perror("connections: connect");
			exit(1);
		}
	}
	close(server);
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	int count = atoi(argv[1]);
	int pipes[2];
	if (pipe(pipes) < 0)
		return 1;
	int children = 0;
	for (int first = 0; first < count; first += per_process) {
		int here = count - first < per_process ? count - first : per_process;
		if (fork() == 0) {
			close(pipes[0]);
			hold(first, here, 20000 + children);
			if (write(pipes[1], "x", 1) != 1)
				_exit(1);
			for (;;)
				pause();
		}
		children++;
	}
	close(pipes[1]);
	char done;
	for (int i = 0; i < children; i++)
		if (read(pipes[0], &done, 1) != 1)
			return 1;
	printf("ready\n");
	fflush(stdout);
	signal(SIGTERM, SIG_DFL);
	for (;;)
		pause();
}
