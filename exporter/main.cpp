// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/exporter.h"
#include "common/finish_stdout.h"

// Hands the status of exporter_main to finish_stdout, whose result the process returns.
int main(int argc, char** argv)
{
    return common::finish_stdout("wattprobe-exporter", exporter::exporter_main(argc, argv));
}
