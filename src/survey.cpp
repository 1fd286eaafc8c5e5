#include "survey.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "collect/host_survey.h"
#include "collect/namespaces.h"
#include "diagnostics.h"
#include "report/check_verdict.h"
#include "report/json_report.h"
#include "report/metrics_report.h"
#include "report/text_report.h"
#include "watch/watch.h"

namespace {

// Seconds on the monotonic clock since start, which the survey took when
// read before its report.
double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void write_report(const host_survey &host, const run_options &options)
{
	if (!options.json)
		write_host_taps_text(stdout, host, options.quiet);
	if (options.json)
		write_survey_json(stdout, host);
	else if (options.every_netns)
		write_namespaces_text(stdout, host, options.quiet);
	else
		write_netns_text(stdout, host.namespaces.front(), options.quiet);
}

// The tool's own namespace, or with every_netns every one; the run's
// failure, if any, is in the installed diagnostics.
host_survey survey_host(bool every_netns)
{
	host_survey host;
	if (every_netns)
		host = survey_every_netns();
	else
		host = survey_own_host();
	host.misses = run_diagnostics().misses;
	return host;
}

int status_after_output(int status)
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		return 1;
	}
	return status;
}

// The check's statuses, as the plugin conventions have them.
constexpr int check_unknown = 3;

// The line SIGALRM writes, made before the alarm is set.
std::string timeout_line;

void end_timed_out(int /*signal*/)
{
	// Nothing is left to do when even this line cannot be written.
	if (write(STDOUT_FILENO, timeout_line.data(), timeout_line.size()) < 0)
		_exit(check_unknown);
	_exit(check_unknown);
}

int check_ends(const std::string &reason)
{
	printf("%s\n", check_unknown_line(reason).c_str());
	return status_after_output(check_unknown);
}

// The file an executable allowlist entry names, as this (the host's) mount
// namespace resolves it: a process matches when /proc/PID/exe is that very
// file, whatever path its own mount namespace gives it.
struct file_identity {
	dev_t dev;
	ino_t ino;
};

std::vector<file_identity> executables_of(const std::vector<std::string> &commands)
{
	std::vector<file_identity> files;
	for (const std::string &entry : commands) {
		struct stat about;
		if (entry.find('/') != std::string::npos && stat(entry.c_str(), &about) == 0 &&
		    S_ISREG(about.st_mode))
			files.push_back(file_identity{about.st_dev, about.st_ino});
	}
	return files;
}

bool runs_one_of(const socket_process &process, const void *executables)
{
	const auto &files = *static_cast<const std::vector<file_identity> *>(executables);
	if (files.empty() || !process.exe)
		return false;
	struct stat about;
	std::string exe = "/proc/" + std::to_string(process.pid) + "/exe";
	if (stat(exe.c_str(), &about) < 0)
		return false;
	return std::any_of(files.begin(), files.end(), [&about](const file_identity &file) {
		return file.dev == about.st_dev && file.ino == about.st_ino;
	});
}

// Where -p names the tool: a path, or a name looked up on PATH with the
// sbin directories that monitoring daemons often leave out.
std::optional<std::string> find_tool(const std::string &tool, std::string &reason)
{
	if (tool.find('/') != std::string::npos) {
		struct stat about;
		if (stat(tool.c_str(), &about) < 0 || S_ISDIR(about.st_mode) || access(tool.c_str(), X_OK) < 0) {
			reason = tool + " is not an executable file";
			return std::nullopt;
		}
		return tool;
	}
	const char *path = getenv("PATH");
	std::string directories = path != nullptr ? path : "";
	directories += std::string(directories.empty() ? "" : ":") + "/usr/local/sbin:/usr/sbin:/sbin";
	for (size_t start = 0; start <= directories.size();) {
		size_t end = directories.find(':', start);
		if (end == std::string::npos)
			end = directories.size();
		std::string directory = directories.substr(start, end - start);
		std::string candidate = (directory.empty() ? "." : directory) + "/" + tool;
		struct stat about;
		if (stat(candidate.c_str(), &about) == 0 && !S_ISDIR(about.st_mode) &&
		    access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	reason = tool + " not found on PATH";
	return std::nullopt;
}

bool is_this_executable(const std::string &path)
{
	struct stat self;
	struct stat other;
	return stat("/proc/self/exe", &self) == 0 && stat(path.c_str(), &other) == 0 &&
	       self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// The check run by another sniffwatch, with the same options but -p.
int run_other_tool(const std::string &tool, const check_options &options)
{
	std::vector<std::string> words{tool, "--check"};
	if (options.every_netns)
		words.emplace_back("-n");
	if (options.user_namespaces)
		words.emplace_back("-u");
	for (const std::string &link : options.links)
		words.insert(words.end(), {"-x", link});
	for (const std::string &command : options.commands)
		words.insert(words.end(), {"-X", command});
	words.insert(words.end(), {"-t", std::to_string(options.timeout_seconds)});
	std::vector<char *> argv(words.size() + 1, nullptr);
	std::transform(words.begin(), words.end(), argv.begin(), [](std::string &word) { return word.data(); });
	fflush(stdout);
	execv(tool.c_str(), argv.data());
	return check_ends(with_error(tool, errno));
}

} // namespace

int run_survey(const run_options &options)
{
	diagnostics sink;
	diagnostics_scope scope(sink);
	if (options.watch) {
		int status = run_watch(watch_settings{options.quiet, options.json, options.every_netns, options.poll_ms});
		// A failure, a write's among them, was said by the watch.
		return sink.failed || status != 0 ? 1 : status_after_output(status);
	}
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	host_survey host = survey_host(options.every_netns);
	if (sink.failed)
		return status_after_output(1);
	if (options.json && !options.every_netns) {
		network_namespace about = about_own_netns();
		network_namespace &own = host.namespaces.front();
		own.label = std::move(about.label);
		own.inode = about.inode;
		own.named = about.named;
	}
	if (options.metrics) {
		double seconds = seconds_since(start);
		if (!options.every_netns)
			host.namespaces.front().label = label_own_netns();
		if (sink.failed)
			return status_after_output(1);
		write_metrics(stdout, host, seconds);
	} else {
		write_report(host, options);
	}
	return status_after_output(sink.status());
}

int run_check(const check_options &options, int /*argc*/, char * /*argv*/[])
{
	if (options.tool) {
		std::string reason;
		std::optional<std::string> tool = find_tool(*options.tool, reason);
		if (!tool)
			return check_ends(reason);
		if (!is_this_executable(*tool))
			return run_other_tool(*tool, options);
	}
	// The plugin's output is its one line: what the survey says on standard
	// error is kept for the line.
	char *said = nullptr;
	size_t said_size = 0;
	diagnostics sink;
	sink.out = open_memstream(&said, &said_size);
	if (sink.out == nullptr)
		return check_ends(with_error("open_memstream", errno));
	diagnostics_scope scope(sink);

	timeout_line = check_unknown_line("the survey timed out after " + std::to_string(options.timeout_seconds) +
	                                  " seconds") +
	               "\n";
	struct sigaction timed_out{};
	timed_out.sa_handler = end_timed_out;
	sigaction(SIGALRM, &timed_out, nullptr);
	alarm(options.timeout_seconds);

	host_survey host = survey_host(options.every_netns);
	if (!sink.failed && !options.every_netns && !host.namespaces.empty())
		host.namespaces.front().label = label_own_netns();
	alarm(0);
	fclose(sink.out);
	free(said);
	if (sink.failed)
		return check_ends(sink.first_line);

	std::vector<file_identity> executables = executables_of(options.commands);
	check_allowlist allowed{options.links, options.commands, runs_one_of, &executables,
	                        options.user_namespaces};
	check_verdict verdict =
		judge_host(host, allowed, options.every_netns, survey_misses{sink.misses, sink.first_line});
	printf("%s\n", verdict.line.c_str());
	return status_after_output(verdict.status);
}
