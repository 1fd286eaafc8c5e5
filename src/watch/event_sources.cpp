/*
 * Supplies the descriptors a poll loop can wait on, for signals and for namespace names, and the
 * functions that empty them without blocking. Signals stay blocked and are read from the
 * descriptor, except while an ending_signals_at_once object lives, so open_signal_source must have
 * installed its handlers before one is created. Reading the names is separate from the inotify
 * events, which serve as a mere hint.
 */
#include "watch/event_sources.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const sigset_t *ending()
{
	static sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	return &signals;
}

const char netns_directory[] = "/run/netns";

} // namespace

bool raise_descriptor_limit()
{
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
		return false;
	if (limit.rlim_cur == limit.rlim_max)
		return true;
	limit.rlim_cur = limit.rlim_max;
	return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

unique_fd open_signal_source()
{
	// SIGHUP joins a copy, so ending() keeps its two signals and a hangup stays queued while the
	// ending ones are unblocked.
	sigset_t handled = *ending();
	sigaddset(&handled, SIGHUP);
	unique_fd fd;
	// Blocking comes first: an unblocked signal would take its normal action instead of waiting
	// for the descriptor.
	if (sigprocmask(SIG_BLOCK, &handled, nullptr) == 0)
		fd.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
	if (!fd)
		return fd;
	signal(SIGPIPE, SIG_IGN);
	struct sigaction end{};
	// Runs just while the signals are unblocked; _exit may be called from a handler and leaves
	// stdio buffers unflushed.
	end.sa_handler = [](int) { _exit(0); };
	sigaction(SIGINT, &end, nullptr);
	sigaction(SIGTERM, &end, nullptr);
	return fd;
}

ending_signals_at_once::ending_signals_at_once()
{
	sigprocmask(SIG_UNBLOCK, ending(), nullptr);
}

ending_signals_at_once::~ending_signals_at_once()
{
	sigprocmask(SIG_BLOCK, ending(), nullptr);
}

bool take_signals(int signals, bool &hangup)
{
	signalfd_siginfo info;
	// Several hangups merge into one flag, which is never cleared here. An ending signal stops the
	// reading at once.
	while (read(signals, &info, sizeof info) == sizeof info) {
		if (info.ssi_signo != SIGHUP)
			return true;
		hangup = true;
	}
	return false;
}

unique_fd open_name_source()
{
	return unique_fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
}

void watch_name_directory(int inotify, bool &watching)
{
	// A failed attempt leaves watching false, so a later call tries again.
	if (!watching && inotify >= 0)
		watching = inotify_add_watch(inotify, netns_directory,
		                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
		                                     IN_ATTRIB | IN_DELETE_SELF) >= 0;
}

void drain(int fd)
{
	char buffer[4096];
	// Needs a non-blocking descriptor, or the last read would wait for more.
	while (read(fd, buffer, sizeof buffer) > 0) {
	}
}

std::map<unsigned long long, std::string> read_named_netns(dev_t nsfs_dev, bool &pending)
{
	pending = false;
	std::map<unsigned long long, std::string> named;
	DIR *directory = opendir(netns_directory);
	if (directory == nullptr)
		return named;
	while (const dirent *entry = readdir(directory)) {
		if (entry->d_name[0] == '.')
			continue;
		std::string path = std::string(netns_directory) + "/" + entry->d_name;
		struct stat file;
		if (stat(path.c_str(), &file) < 0)
			continue;
		if (file.st_dev != nsfs_dev) {
			pending = true;
			continue;
		}
		auto [at, added] = named.emplace(file.st_ino, entry->d_name);
		// Names bound to one namespace share its inode, and readdir promises no order: "blue"
		// followed by "alpha" leaves "alpha".
		if (!added && entry->d_name < at->second)
			at->second = entry->d_name;
	}
	closedir(directory);
	return named;
}

long receive_notifications(int sock, std::vector<char> &buffer)
{
	for (;;) {
		// One read a datagram, not a peek at its length first: MSG_TRUNC
		// says the whole length, and one longer than the buffer (which no
		// link message comes near) is lost as the kernel's drops are, the
		// buffer grown for the next.
		ssize_t whole = recv(sock, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
		if (whole > 0 && static_cast<size_t>(whole) > buffer.size()) {
			buffer.resize(static_cast<size_t>(whole));
			errno = ENOBUFS;
			return -1;
		}
		if (whole >= 0)
			return whole;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}
