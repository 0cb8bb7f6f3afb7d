#include "tesmar_phpp.h"

#include "ph_concise.h"
#include "pp_curvature.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

_Static_assert(sizeof(struct tesmar_phpp_block) == 344, "block size");
_Static_assert(offsetof(struct tesmar_phpp_block, ph.info) == 16, "ph info");
_Static_assert(offsetof(struct tesmar_phpp_block, ph.method) == 24, "ph method");
_Static_assert(offsetof(struct tesmar_phpp_block, pp) == 40, "pp state");
_Static_assert(sizeof(struct pvdp_ph_point) == sizeof(struct phc_point), "history point");
_Static_assert(TESMAR_PP_LOOKUP_POINTS == PPC_LOOKUP_POINTS, "lookup table");
_Static_assert(offsetof(struct pvdp_ph_point, speed) == offsetof(struct phc_point, speed), "history point");
_Static_assert(offsetof(struct tesmar_phpp_block, pp.interval_s) == 56, "pp interval");
_Static_assert(offsetof(struct tesmar_phpp_block, ph_settings) == 64, "ph settings");
_Static_assert(offsetof(struct tesmar_phpp_block, ph_settings.max_hist_points) == 104, "max hist");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings) == 112, "pp settings");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.lookup) == 152, "lookup");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.min_speed_mps_2) == 328, "min speed");
_Static_assert(offsetof(struct tesmar_phpp_block, pp_settings.maximum_radius_m) == 336, "max radius");

/* Behind ph.priv: the thinning state and the nodes of the list handed out (newest first). */
struct ph_private {
    struct phc_state calc;
    struct tesmar_ph_node nodes[PHC_MAX_POINTS];
};

static void free_history(struct tesmar_ph_state *ph)
{
    free(ph->priv);
    ph->priv = NULL;
    ph->head = NULL;
    ph->count = 0;
}

void tesmar_ph_init(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    memset(&block->ph, 0, sizeof(block->ph));
}

void tesmar_ph_reinit(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    free_history(&block->ph);
    memset(block->ph.info, 0, sizeof(block->ph.info));
}

void tesmar_ph_deinit(struct tesmar_phpp_block *block)
{
    if (!block)
        return;
    free_history(&block->ph);
}

int tesmar_ph_compute(const struct tesmar_ph_settings *set, struct tesmar_phpp_block *block,
                      const struct pvdp_ph_point *cur, int flags)
{
    (void)flags;
    if (!set || !block || !cur)
        return -1;
    struct tesmar_ph_state *ph = &block->ph;
    struct ph_private *priv = ph->priv;
    if (!priv) {
        priv = calloc(1, sizeof *priv);
        if (!priv)
            return -1;
        phc_reset(&priv->calc);
        ph->priv = priv;
    }
    const struct phc_settings s = {
        .chord_length_m = set->chord_length_m,
        .allowable_error_m = set->allowable_error_m,
        .distance_m = set->distance_m,
        .small_delta_phi_deg = set->small_delta_phi_deg,
        .max_estimated_radius_m = set->max_estimated_radius_m,
        .max_points = set->max_hist_points,
    };
    struct phc_point p;
    memcpy(&p, cur, sizeof p);
    phc_add(&priv->calc, &s, &p);

    struct phc_point kept[PHC_MAX_POINTS];
    int n = phc_history(&priv->calc, kept, PHC_MAX_POINTS);
    for (int i = 0; i < n; i++) {
        memcpy(&priv->nodes[i].point, &kept[i], sizeof kept[i]);
        priv->nodes[i].next = i + 1 < n ? &priv->nodes[i + 1] : NULL;
    }
    ph->head = n ? &priv->nodes[0] : NULL;
    ph->count = n;
    return 0;
}

void tesmar_pp_compute(const struct tesmar_pp_settings *set, struct tesmar_pp_state *pp, const double in[2],
                       const struct pvdp_pos_data *pos)
{
    (void)pos; /* speed and yaw rate come in in[] */
    if (!set || !pp || !in)
        return;
    struct ppc_settings s = {
        .path_is_straight_m = set->path_is_straight_m,
        .stationary_conf = set->stationary_conf,
        .min_speed_mps = set->min_speed_mps,
        .conf_damp_factor = set->conf_damp_factor,
        .conf_filter_cutoff_hz = set->conf_filter_cutoff_hz,
        .maximum_radius_m = set->maximum_radius_m,
    };
    for (int i = 0; i < PPC_LOOKUP_POINTS; i++) {
        s.lookup[i].yaw_rate = set->lookup[i].yaw_rate;
        s.lookup[i].confidence = set->lookup[i].confidence;
    }
    struct ppc_state st = {pp->radius_m, pp->confidence_pct, pp->interval_s};
    ppc_compute(&s, &st, in[0], in[1]);
    pp->radius_m = st.radius_m;
    pp->confidence_pct = st.confidence_pct;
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
