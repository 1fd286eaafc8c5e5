#ifndef SNIFFWATCH_TESTS_MODEL_VALUES_H
#define SNIFFWATCH_TESTS_MODEL_VALUES_H

// Model values made by hand, for the tests that run the reports and the
// verdict in-process.

#include <string>
#include <utility>

#include "model/host.h"

inline socket_process process(int pid, std::string comm, long long uid = -1, std::string exe = "")
{
	socket_process p;
	p.pid = pid;
	p.comm = std::move(comm);
	p.uid = uid;
	if (!exe.empty())
		p.exe = std::move(exe);
	return p;
}

inline net_link link(int ifindex, std::string name)
{
	net_link l;
	l.ifindex = ifindex;
	l.name = std::move(name);
	return l;
}

#endif
