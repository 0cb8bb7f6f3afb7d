/*
 * Allocates and frees one zero-filled heap context through the caller's pointer, which is null
 * after ossterm or a failed allocation.
 */
#include "oss_api.h"

#include <stdlib.h>

struct ossGlobal {
    int encoding_rules;
};

int ossinit(struct ossGlobal **world)
{
    if (!world)
        return 1;
    *world = calloc(1, sizeof **world);
    return *world ? 0 : 2;
}

void ossterm(struct ossGlobal **world)
{
    if (!world)
        return;
    free(*world);
    *world = NULL;
}
