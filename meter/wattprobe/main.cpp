// SPDX-License-Identifier: GPL-2.0-or-later
#include "finish_stdout.h"
#include "meter.h"

int main(int argc, char** argv)
{
    return finish_stdout("wattprobe", meter::wattprobe_main(argc, argv));
}
