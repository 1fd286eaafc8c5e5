#ifndef SNIFFWATCH_UNIQUE_FD_H
#define SNIFFWATCH_UNIQUE_FD_H

// A descriptor that is closed when its owner goes, keeping errno as it was,
// so that an error report after a failed call still tells that call's cause.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Descriptors closed together, in as few calls as they allow: a close(2)
// of each is a system call of its own, where close_range(2) closes a run of
// consecutive ones in one, and a walk that opens object after object gets
// them mostly in a row. Past limit held it closes what it holds, so that a
// walk of many objects stays far from the process's limit of descriptors.
class descriptor_batch {
public:
	descriptor_batch() = default;
	explicit descriptor_batch(size_t limit) : limit_(limit) {}
	descriptor_batch(const descriptor_batch &) = delete;
	descriptor_batch &operator=(const descriptor_batch &) = delete;
	~descriptor_batch() { close_all(); }

	// Takes fd, done with, to close with the others (a full batch closes
	// at once); -1 is none.
	void add(int fd)
	{
		if (fd < 0)
			return;
		fds_.push_back(fd);
		if (fds_.size() >= limit_)
			close_all();
	}
	void close_all()
	{
		if (fds_.empty())
			return;
		int saved_errno = errno;
		std::sort(fds_.begin(), fds_.end());
		for (size_t first = 0; first < fds_.size();) {
			size_t last = first;
			while (last + 1 < fds_.size() && fds_[last + 1] == fds_[last] + 1)
				last++;
			// Only descriptors this holds are in the run. A kernel before
			// close_range(2) has each closed alone.
			if (first == last || syscall(SYS_close_range, static_cast<unsigned>(fds_[first]),
			                             static_cast<unsigned>(fds_[last]), 0U) != 0)
				for (size_t i = first; i <= last; i++)
					close(fds_[i]);
			first = last + 1;
		}
		fds_.clear();
		errno = saved_errno;
	}

private:
	size_t limit_ = 64;
	std::vector<int> fds_;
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
