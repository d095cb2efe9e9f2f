// Perf-event reader: the kernel's power PMU through perf_event_open.
#include "meter.h"

namespace meter {

// Not built yet: reports failure so start-up falls back to the MSR step.
int rapl_perf()
{
    return -1;
}

} // namespace meter
