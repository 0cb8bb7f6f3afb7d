/*
 * Sets up and releases the history and prediction state inside the parameter block. Init comes
 * first on a new block, reinit empties the history for further use, and deinit frees it at the
 * end; none of them touches the settings.
 */
#include "tesmar_phpp.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* The build stops if a field moves. For example, lookup starts at 152 and holds 11 pairs of 16
   bytes, so min_speed_mps_2 must follow at 152 + 176 = 328. */
_Static_assert(sizeof(struct tesmar_phpp_block) == 344, "block size");
_Static_assert(offsetof(struct tesmar_phpp_block, ph.info) == 16, "ph info");
_Static_assert(offsetof(struct tesmar_phpp_block, ph.method) == 24, "ph method");
_Static_assert(offsetof(struct tesmar_phpp_block, pp) == 40, "pp state");
_Static_assert(offsetof(struct tesmar_phpp_block, pp.interval_s) == 56, "pp interval");
_Static_assert(offsetof(struct tesmar_phpp_block, ph_settings) == 64, "ph settings");
_Static_assert(offsetof(struct tesmar_phpp_block, ph_settings.max_hist_points) == 104, "max hist");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings) == 112, "pp settings");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.lookup) == 152, "lookup");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.min_speed_mps_2) == 328, "min speed");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.maximum_radius_m) == 336, "max radius");

static void free_history(struct tesmar_ph_state *ph)
{
    struct tesmar_ph_node *n = ph->head;
    while (n) {
        /* Read before the free, after which the node may no longer be accessed. */
        struct tesmar_ph_node *next = n->next;
        free(n);
        n = next;
    }
    /* An empty list makes a repeated release harmless. */
    ph->head = NULL;
    ph->count = 0;
}

void tesmar_ph_init(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    /* Overwrites the list pointer without freeing, so a block that holds history needs
       tesmar_ph_deinit first. */
    memset(&block->ph, 0, sizeof(block->ph));
}

void tesmar_ph_reinit(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    free_history(&block->ph);
    /* The method field keeps its value. */
    memset(block->ph.info, 0, sizeof(block->ph.info));
}

void tesmar_ph_deinit(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    free_history(&block->ph);
}

void tesmar_pp_init(struct tesmar_pp_state *pp)
{
    if (pp)
        memset(pp, 0, sizeof(*pp));
}

void tesmar_pp_deinit(struct tesmar_pp_state *pp)
{
    (void)pp; /* nothing held */
}
