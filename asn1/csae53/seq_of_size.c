/* asn1c 0.9.28 leaves the SIZE of a SEQUENCE OF to the PER encoder and never checks it on
 * decode: a count field may say 10 for SIZE(1..9). keep-constraints.cmake points every
 * SEQUENCE OF descriptor here: the count is checked against its PER-visible SIZE first. */
#include "seq_of_size.h"

#include "asn_SEQUENCE_OF.h"
#include "constr_SEQUENCE_OF.h"
#include "per_support.h"

int csae53_SEQUENCE_OF_constraint(asn_TYPE_descriptor_t *td, const void *sptr,
                                  asn_app_constraint_failed_f *ctfailcb, void *app_key)
{
    if (sptr && td->per_constraints) {
        const asn_per_constraint_t *sz = &td->per_constraints->size;
        const asn_anonymous_sequence_ *list = _A_CSEQUENCE_FROM_VOID(sptr);
        if ((sz->flags & APC_CONSTRAINED) && !(sz->flags & APC_EXTENSIBLE) &&
            (list->count < sz->lower_bound || list->count > sz->upper_bound)) {
            ASN__CTFAIL(app_key, td, sptr, "%s: SIZE %d outside %ld..%ld (%s:%d)", td->name,
                        list->count, sz->lower_bound, sz->upper_bound, __FILE__, __LINE__);
            return -1;
        }
    }
    return SEQUENCE_OF_constraint(td, sptr, ctfailcb, app_key);
}
