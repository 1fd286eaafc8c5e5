#include "survey.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "link_survey.h"
#include "link_watch.h"
#include "metrics_report.h"
#include "netns_survey.h"
#include "promisc_holders.h"
#include "survey_report.h"

void run_survey(bool quiet, bool json, bool metrics, bool every_netns, bool watch)
{
	if (watch)
		run_watch(quiet, json, every_netns);
	if (every_netns)
		run_netns_survey(quiet, json, metrics);
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	link_table links{};
	survey_links(links);
	holder_table holders{};
	survey_holders(links, holders);

	if (metrics) {
		double seconds = seconds_since(start);
		char label[NAME_MAX + 1];
		label_own_netns(label);
		report_survey_metrics(links, holders, label, seconds);
	} else if (json) {
		report_survey_json(links, holders);
	} else {
		report_survey_text(links, holders, quiet, nullptr);
	}
	release_holders(holders);
	free(links.links);

	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(0);
}
