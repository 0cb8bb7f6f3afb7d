#include "bsmd.h"

int main(int argc, char **argv)
{
    return nexfac_main(argc, argv);
}
