#include "meter.h"

int main(int argc, char** argv)
{
    return meter::wattprobe_main(argc, argv);
}
