#ifndef SNIFFWATCH_UNIQUE_FD_H
#define SNIFFWATCH_UNIQUE_FD_H

// A descriptor that is closed when its owner goes, keeping errno as it was,
// so that an error report after a failed call still tells that call's cause.

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

class unique_fd {
public:
	unique_fd() = default;
	explicit unique_fd(int fd) : fd_(fd) {}
	unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	unique_fd &operator=(unique_fd &&other) noexcept
	{
		if (this != &other)
			reset(std::exchange(other.fd_, -1));
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { reset(); }

	int get() const { return fd_; }
	// The descriptor, no longer owned.
	[[nodiscard]] int release() { return std::exchange(fd_, -1); }
	explicit operator bool() const { return fd_ >= 0; }
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			int saved_errno = errno;
			close(fd_);
			errno = saved_errno;
		}
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// In a child that may be left stuck in the kernel: every descriptor but
// kept closed, so that it holds none of its parent's (sockets, namespaces,
// the pipe a report is written to) for as long as it is stuck.
inline void close_all_but(int kept)
{
	auto close_from_to = [](unsigned first, unsigned last) {
		if (first > last)
			return;
		if (syscall(SYS_close_range, first, last, 0) == 0)
			return;
		// Kernels before close_range(2): the usual limit's worth.
		for (unsigned fd = first; fd <= last && fd < 65536; fd++)
			close(static_cast<int>(fd));
	};
	if (kept > 0)
		close_from_to(0, static_cast<unsigned>(kept) - 1);
	close_from_to(static_cast<unsigned>(kept) + 1, ~0U);
}

#endif
