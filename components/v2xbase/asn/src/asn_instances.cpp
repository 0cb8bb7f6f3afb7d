// Explicit instantiation of every codec operation and holder the library uses.
#define KOVRA_ASN_INSTANCE template
#include "v2xbase/asn/asn_instances.h"
