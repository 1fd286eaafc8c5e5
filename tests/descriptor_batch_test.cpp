// Descriptors closed together: only those given are closed, in runs broken
// by descriptors kept open between them, a full batch at once, the rest when
// the batch goes, and errno as it was.
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unique_fd.h"

namespace {

bool is_open(int fd)
{
	return fcntl(fd, F_GETFD) >= 0;
}

TEST(DescriptorBatch, ClosesWhatItHoldsAndNothingElse)
{
	std::array<int, 8> fds{};
	for (int &fd : fds) {
		fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
	}
	{
		descriptor_batch batch;
		// Runs of one, two and one, with kept descriptors between them.
		for (size_t i : {0, 1, 2, 4, 6})
			batch.add(fds[i]);
		batch.add(-1);
		errno = ENOSPC;
		batch.close_all();
		EXPECT_EQ(errno, ENOSPC);
		for (size_t i = 0; i < fds.size(); i++)
			EXPECT_EQ(is_open(fds[i]), i == 3 || i == 5 || i == 7) << "descriptor " << i;
		// Closed once: a second close_all closes nothing that was reused.
		int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(reused, 0);
		batch.close_all();
		EXPECT_TRUE(is_open(reused));
		close(reused);
	}
	for (size_t i : {3, 5, 7})
		close(fds[i]);
}

TEST(DescriptorBatch, AFullBatchClosesAtOnceAndTheRestWithIt)
{
	std::array<int, 4> fds{};
	for (int &fd : fds) {
		fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
	}
	{
		descriptor_batch batch(3);
		batch.add(fds[0]);
		batch.add(fds[1]);
		EXPECT_TRUE(is_open(fds[0]) && is_open(fds[1]));
		batch.add(fds[2]);
		EXPECT_FALSE(is_open(fds[0]) || is_open(fds[1]) || is_open(fds[2]));
		batch.add(fds[3]);
		EXPECT_TRUE(is_open(fds[3]));
	}
	EXPECT_FALSE(is_open(fds[3]));
}

} // namespace
