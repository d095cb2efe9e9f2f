// SPDX-License-Identifier: GPL-2.0-or-later
#include "finish_stdout.h"
#include "meter.h"

int main(int argc, char** argv)
{
    return common::finish_stdout("wattprobe", wattprobe::wattprobe_main(argc, argv));
}
