// MSR reader: the RAPL registers read through the msr driver.
#include "meter.h"

namespace meter {

// Not built yet: reports failure so start-up prints its advice.
int rapl_msr(int /*core*/, int /*model*/)
{
    return -1;
}

} // namespace meter
