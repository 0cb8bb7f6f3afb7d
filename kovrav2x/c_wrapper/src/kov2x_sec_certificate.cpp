// Certificates across the C interface: insertion, deletion and look-up.
#include <vector>

#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/security_services.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

extern "C" {

// Carries certificate insertion, deletion and look-up from C callers to the facade behind the
// handle. Caller buffers become octet strings, the facade does the work, and its answer is folded
// into kSuccess or kFailure. A null handle is refused first, and an exception from the work is
// caught here and turned into a result code by handleV2XException instead of unwinding into C
// frames.
int KOV2X_SEC_InsertCertificate(void* handle, const KOV2X_SEC_Buffer* certificate, const KOV2X_SEC_Buffer* signKey,
                                const KOV2X_SEC_Buffer* encKey)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->insertCertificate(toBytes(certificate), toBytes(signKey), toBytes(encKey)) ? kSuccess
                                                                                                             : kFailure;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_DeleteCertificate(void* handle, const KOV2X_SEC_Buffer* id)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->deleteCertificate(toBytes(id)) ? kSuccess : kFailure;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_GetCertificateFromId(void* handle, const KOV2X_SEC_Buffer* hashedId8, KOV2X_SEC_BufferList* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || out == nullptr)
        return kFailure;
    try {
        const std::vector<kovra::OctStr> found = services(handle)->getCertificateFromId(toBytes(hashedId8));
        // An unknown id is a failure, not an empty list. out is written only after a match, so
        // here the caller's items and count stay as they were.
        if (found.empty())
            return kFailure;
        toBufferList(found, out);
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

}  // extern "C"
