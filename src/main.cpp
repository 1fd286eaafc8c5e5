// The options choose the run: the default scan of the IPv4 interface list,
// or the survey of every link and what holds it, once or as a watch.

#include "command_line.h"
#include "interface_scan.h"
#include "survey.h"

int main(int argc, char *argv[])
{
	read_options(argc, argv);
	if (survey_mode)
		run_survey(quiet_mode, json_mode, metrics_mode, netns_mode, watch_mode, poll_interval_ms);
	scan_interfaces();
}
