/*
 * A FUSE server, for the tests of descriptors that close without end: it
 * mounts a file system on DIR that holds one file, "file", and serves it
 * from a child, whose pid it prints once the file can be read, and exits.
 *
 *   fuse_stall [-x] DIR LOG
 *
 * A flush of the file is answered only for the process that opened it: the
 * close of a descriptor taken from that process (pidfd_getfd) waits for an
 * answer that never comes, in the kernel, unkillable, until the server
 * dies. The pid of each such closer is appended to LOG, one a line. With -x
 * no one's getxattr is answered either, and its asker's pid is logged the
 * same way: asking the file's extended attributes through another process's
 * descriptor (/proc/PID/fd/N) waits as long.
 *
 * Exits 77 where /dev/fuse cannot be opened or a FUSE file system mounted.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { root_node = FUSE_ROOT_ID, file_node = 2 };

static const char content[] = "stalled on flush\n";

static int device;
static uint32_t minor;
static FILE *log_file;
static int stall_getxattr;

/* Far longer than any test: the kernel asks again only for what it has not kept. */
static const uint64_t valid_seconds = 3600;

static void reply(uint64_t unique, int error, const void *body, size_t size)
{
	struct fuse_out_header header = {(uint32_t)(sizeof header + size), -error, unique};
	struct iovec parts[2] = {{&header, sizeof header}, {(void *)body, size}};
	/* ENOENT: the request was interrupted meanwhile, nothing waits for it. */
	if (writev(device, parts, body != NULL ? 2 : 1) < 0 && errno != ENOENT)
		perror("fuse_stall: reply");
}

static void fill_attr(uint64_t node, struct fuse_attr *attr)
{
	memset(attr, 0, sizeof *attr);
	attr->ino = node;
	attr->blksize = 4096;
	if (node == root_node) {
		attr->mode = S_IFDIR | 0755;
		attr->nlink = 2;
	} else {
		attr->mode = S_IFREG | 0644;
		attr->nlink = 1;
		attr->size = sizeof content - 1;
		attr->blocks = 1;
	}
}

static void init(const struct fuse_in_header *in, const struct fuse_init_in *arg)
{
	if (arg->major != FUSE_KERNEL_VERSION) {
		fprintf(stderr, "fuse_stall: kernel speaks FUSE %u, not %u\n", arg->major,
		        FUSE_KERNEL_VERSION);
		exit(1);
	}
	minor = arg->minor < FUSE_KERNEL_MINOR_VERSION ? arg->minor : FUSE_KERNEL_MINOR_VERSION;
	struct fuse_init_out out;
	memset(&out, 0, sizeof out);
	out.major = FUSE_KERNEL_VERSION;
	out.minor = minor;
	out.max_write = 4096;
	out.time_gran = 1;
	reply(in->unique, 0, &out, minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof out);
}

static void lookup(const struct fuse_in_header *in, const char *name)
{
	if (in->nodeid != root_node || strcmp(name, "file") != 0) {
		reply(in->unique, ENOENT, NULL, 0);
		return;
	}
	struct fuse_entry_out out;
	memset(&out, 0, sizeof out);
	out.nodeid = file_node;
	out.generation = 1;
	out.entry_valid = out.attr_valid = valid_seconds;
	fill_attr(file_node, &out.attr);
	reply(in->unique, 0, &out, minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof out);
}

static void getattr(const struct fuse_in_header *in)
{
	struct fuse_attr_out out;
	memset(&out, 0, sizeof out);
	out.attr_valid = valid_seconds;
	fill_attr(in->nodeid, &out.attr);
	reply(in->unique, 0, &out, minor < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof out);
}

static void open_file(const struct fuse_in_header *in)
{
	if (in->nodeid != file_node) {
		reply(in->unique, EISDIR, NULL, 0);
		return;
	}
	/* The handle is the opener, which the flushes are told apart by. */
	struct fuse_open_out out;
	memset(&out, 0, sizeof out);
	out.fh = in->pid;
	reply(in->unique, 0, &out, sizeof out);
}

static void read_file(const struct fuse_in_header *in, const struct fuse_read_in *arg)
{
	size_t size = sizeof content - 1;
	size_t from = arg->offset < size ? (size_t)arg->offset : size;
	size_t count = size - from < arg->size ? size - from : arg->size;
	reply(in->unique, 0, content + from, count);
}

static void flush(const struct fuse_in_header *in, const struct fuse_flush_in *arg)
{
	if (arg->fh == in->pid) {
		reply(in->unique, 0, NULL, 0);
		return;
	}
	fprintf(log_file, "%u\n", in->pid);
	fflush(log_file);
}

static void serve(void)
{
	/* At least the kernel's minimum, and room for the largest write it may send. */
	static _Alignas(uint64_t) char buffer[FUSE_MIN_READ_BUFFER + 4096 + 4096];
	for (;;) {
		ssize_t got = read(device, buffer, sizeof buffer);
		if (got < 0) {
			/* ENOENT: a request interrupted before it was read. */
			if (errno == EINTR || errno == ENOENT || errno == EAGAIN)
				continue;
			/* Unmounted. */
			if (errno == ENODEV)
				exit(0);
			perror("fuse_stall: read /dev/fuse");
			exit(1);
		}
		const struct fuse_in_header *in = (const void *)buffer;
		if ((size_t)got < sizeof *in || in->len != (size_t)got) {
			fprintf(stderr, "fuse_stall: a request of %zd bytes\n", got);
			exit(1);
		}
		const void *arg = buffer + sizeof *in;
		switch (in->opcode) {
		case FUSE_INIT:
			init(in, arg);
			break;
		case FUSE_LOOKUP:
			lookup(in, arg);
			break;
		case FUSE_GETATTR:
			getattr(in);
			break;
		case FUSE_OPEN:
			open_file(in);
			break;
		case FUSE_READ:
			read_file(in, arg);
			break;
		case FUSE_FLUSH:
			flush(in, arg);
			break;
		case FUSE_GETXATTR:
			if (stall_getxattr) {
				fprintf(log_file, "%u\n", in->pid);
				fflush(log_file);
			} else {
				reply(in->unique, ENOSYS, NULL, 0);
			}
			break;
		case FUSE_RELEASE:
			reply(in->unique, 0, NULL, 0);
			break;
		/* These take no answer; one to an interrupt would end the wait it interrupts. */
		case FUSE_FORGET:
		case FUSE_BATCH_FORGET:
		case FUSE_INTERRUPT:
			break;
		default:
			reply(in->unique, ENOSYS, NULL, 0);
			break;
		}
	}
}

int main(int argc, char *argv[])
{
	stall_getxattr = argc == 4 && strcmp(argv[1], "-x") == 0;
	if (argc != 3 + stall_getxattr) {
		fprintf(stderr, "usage: fuse_stall [-x] DIR LOG\n");
		return 2;
	}
	const char *dir = argv[1 + stall_getxattr];
	const char *log_path = argv[2 + stall_getxattr];
	log_file = fopen(log_path, "a");
	if (log_file == NULL) {
		perror(log_path);
		return 1;
	}
	device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (device < 0) {
		perror("fuse_stall: /dev/fuse");
		return 77;
	}
	char options[128];
	snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", device);
	if (mount("fuse", dir, "fuse", MS_NOSUID | MS_NODEV, options) < 0) {
		fprintf(stderr, "fuse_stall: mount a FUSE file system on %s: %s\n", dir, strerror(errno));
		return 77;
	}
	fflush(stdout);
	pid_t server = fork();
	if (server < 0) {
		perror("fuse_stall: fork");
		umount2(dir, MNT_DETACH);
		return 1;
	}
	if (server == 0) {
		if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
			_exit(1);
		serve();
	}
	close(device);
	/* Read through the mount, so that whoever starts this may use it at once. */
	char path[4096], got[sizeof content];
	snprintf(path, sizeof path, "%s/file", dir);
	int file = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t size = file < 0 ? -1 : read(file, got, sizeof got);
	if (file < 0 || size != (ssize_t)sizeof content - 1 || memcmp(got, content, (size_t)size) != 0 ||
	    close(file) < 0) {
		fprintf(stderr, "fuse_stall: %s does not read as served\n", path);
		kill(server, SIGKILL);
		umount2(dir, MNT_DETACH);
		return 1;
	}
	printf("%d\n", (int)server);
	return 0;
}
