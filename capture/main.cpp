// SPDX-License-Identifier: GPL-2.0-or-later
#include "capture/capture.h"
#include "common/finish_stdout.h"

// Passes capture_main's exit status to finish_stdout, whose result ends the process.
int main(int argc, char** argv)
{
    return common::finish_stdout("wattprobe-capture", capture::capture_main(argc, argv));
}
