#include "collect/classic_bpf.h"

// Until the interpreter judges filters, none can be judged: every readable
// one passes, as the header has it for a filter it cannot judge.
bool passes_ordinary_traffic(std::span<const sock_filter> /*program*/, int /*socket_type*/,
                             unsigned /*protocol*/, int /*ifindex*/)
{
	return true;
}
