// The options choose the run: the default scan of the IPv4 interface list,
// the survey of every link and what holds it, once or as a watch, or the
// monitoring check's verdict on it. Only here does the run end.

#include <cstdlib>

#include "command_line.h"
#include "interface_scan.h"
#include "survey.h"

int main(int argc, char *argv[])
{
	command_line line = read_options(argc, argv);
	if (line.exit_status)
		exit(*line.exit_status);
	const run_options &options = line.options;
	if (options.check)
		exit(run_check(options.check_with, argc, argv));
	if (options.survey)
		exit(run_survey(options));
	quiet_mode = options.quiet ? 1 : 0;
	scan_interfaces();
}
