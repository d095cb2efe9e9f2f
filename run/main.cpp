// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/finish_stdout.h"
#include "run/run.h"

// Runs the command line to its end, then lets finish_stdout settle the exit status.
int main(int argc, char** argv)
{
    return common::finish_stdout("wattprobe-run", run::run_main(argc, argv));
}
