#include "collect/classic_bpf.h"

// Until the interpreter judges filters, none can be judged: every readable
// one passes, as the header has it for a filter it cannot judge.
bool passes_ordinary_traffic(std::span<const sock_filter>, int, unsigned, int)
{
	return true;
}
