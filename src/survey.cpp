#include "survey.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "collect/host_survey.h"
#include "collect/namespaces.h"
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

void write_report(const host_survey &host, bool quiet, bool json, bool every_netns)
{
	if (json && every_netns)
		write_namespaces_json(stdout, host);
	else if (json)
		write_links_json(stdout, host.namespaces.front().links);
	else if (every_netns)
		write_namespaces_text(stdout, host, quiet);
	else
		write_links_text(stdout, host.namespaces.front().links, quiet);
}

// The run's status, once the model it made is gone.
int survey(bool quiet, bool json, bool metrics, bool every_netns)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	host_survey host;
	if (every_netns)
		host = survey_every_netns();
	else
		host.namespaces.push_back(survey_own_netns());
	if (metrics) {
		double seconds = seconds_since(start);
		if (!every_netns)
			host.namespaces.front().label = label_own_netns();
		write_metrics(stdout, host, seconds);
	} else {
		write_report(host, quiet, json, every_netns);
	}
	return host.misses > 0 ? 1 : 0;
}

} // namespace

void run_survey(bool quiet, bool json, bool metrics, bool every_netns, bool watch, int poll_ms)
{
	if (watch)
		exit(run_watch(watch_settings{quiet, json, every_netns, poll_ms}));
	int status = survey(quiet, json, metrics, every_netns);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(status);
}
