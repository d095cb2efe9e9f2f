/*
 * Passes the command line unchanged to capture::capture_main, whose result becomes the exit
 * status.
 */
#include "capture.h"

int main(int argc, char** argv)
{
    return capture::capture_main(argc, argv);
}
