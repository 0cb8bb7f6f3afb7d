/* Control table of the CSAE 53-2020 message set: PDU 1 = MessageFrame. */
#include "oss_api.h"

#include "MessageFrame.h"

static struct asn_TYPE_descriptor_s *const csae53_pdus[] = {
    &asn_DEF_MessageFrame,
};

const OssCtlTbl varna = {
    .name = "CSAE 53-2020",
    .pdu_count = (int)(sizeof(csae53_pdus) / sizeof(csae53_pdus[0])),
    .pdus = csae53_pdus,
};
