/* SIZE check for SEQUENCE OF types; asn1c 0.9.28 only checks the members (see seq_of_size.c). */
#ifndef CSAE53_SEQ_OF_SIZE_H
#define CSAE53_SEQ_OF_SIZE_H

#include "asn_application.h"
#include "constraints.h"

asn_constr_check_f csae53_SEQUENCE_OF_constraint;

#endif
