// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/finish_stdout.h"
#include "meter/wattprobe/meter.h"

// Runs wattprobe and passes its exit status through the standard-output check.
int main(int argc, char** argv)
{
    return common::finish_stdout("wattprobe", wattprobe::wattprobe_main(argc, argv));
}
