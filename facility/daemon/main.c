/*
 * Passes the command line to nexfac_main and returns its result.
 */
#include "facility_main.h"

int main(int argc, char **argv)
{
    return nexfac_main(argc, argv);
}
