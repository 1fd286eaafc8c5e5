#ifndef SNIFFWATCH_UNIQUE_FD_H
#define SNIFFWATCH_UNIQUE_FD_H

// A descriptor that is closed when its owner goes, keeping errno as it was,
// so that an error report after a failed call still tells that call's cause.

#include <cerrno>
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

#endif
