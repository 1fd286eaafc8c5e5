// Times the judgement of one classic filter: reads a program as tcpdump -ddd
// prints it on standard input, judges it ROUNDS times as a socket of every
// protocol (SOCK_RAW, or SOCK_DGRAM with "dgram"), and prints the median
// microseconds of a judgement, its verdict and what it accepts.
//
//   filter_judge [raw|dgram] ROUNDS <program
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "collect/filter_paths.h"

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int type = strcmp(argv[1], "dgram") == 0 ? SOCK_DGRAM : SOCK_RAW;
	int rounds = atoi(argv[2]);
	unsigned count = 0;
	if (scanf("%u", &count) != 1)
		return 2;
	std::vector<sock_filter> program;
	for (unsigned i = 0; i < count; i++) {
		unsigned code, jt, jf, k;
		if (scanf("%u %u %u %u", &code, &jt, &jf, &k) != 4)
			return 2;
		program.push_back({static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k});
	}
	std::vector<double> times;
	filter_verdict verdict;
	for (int r = 0; r < rounds; r++) {
		auto start = std::chrono::steady_clock::now();
		verdict = judge_classic_filter(&program, type, 3, 2);
		auto end = std::chrono::steady_clock::now();
		times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
	}
	std::sort(times.begin(), times.end());
	printf("%u\t%.1f\t%s\t%s\n", count, times[times.size() / 2], verdict.traffic ? "capture" : "listener",
	       verdict.accepts.c_str());
	return verdict.traffic && verdict.witness && !verdict.witness_confirmed ? 1 : 0;
}
