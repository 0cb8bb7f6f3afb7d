/*
 * Sets up and tears down the path history and prediction states of one block, with a flag
 * recording whether they are live.
 */
#include "bsmd.h"
#include "tesmar_phpp.h"

int path_history_prediction_init(struct ph_pp_block *blk, const struct facility_config *cfg)
{
    if (!blk || !cfg)
        return -1;
    tesmar_ph_init(blk->ph_state);
    tesmar_pp_init(blk->pp_state);
    blk->initialised = 1;
    return 0;
}

int path_history_prediction_deinit(struct ph_pp_block *blk)
{
    if (!blk)
        return 1;
    /* The flag makes a repeated deinit do nothing. */
    if (blk->initialised) {
        tesmar_pp_deinit(blk->pp_state);
        tesmar_ph_deinit(blk->ph_state);
        blk->initialised = 0;
    }
    return 0;
}
