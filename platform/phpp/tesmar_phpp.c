#include "tesmar_phpp.h"

/* The state lives in the caller's block; nothing is held here yet. */
void tesmar_ph_init(void *block)
{
    (void)block;
}

void tesmar_ph_deinit(void *block)
{
    (void)block;
}

void tesmar_pp_init(void *pp_state)
{
    (void)pp_state;
}

void tesmar_pp_deinit(void *pp_state)
{
    (void)pp_state;
}
