/*
 * Moves byte strings between the C buffer records and OctStr, and turns exceptions into integer
 * result codes. Input goes through toBytes, which relies on lacksData to reject a length without
 * data. Single results are copied by toBuffer into memory the caller supplies, while toBufferList
 * allocates the list itself. The two handlers differ only in the conversion they apply to a
 * SecurityServiceException's code.
 */
#include "ee_util.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "kovrav2x/result_codes.h"
#include "quern/exception.h"
#include "quern/logger.h"

namespace kovra::ee_util {

bool lacksData(const KOV2X_SEC_Buffer* buffer, const char* what)
{
    if (buffer == nullptr || buffer->length == 0 || buffer->data != nullptr)
        return false;
    KOVRA_LOG_ERROR("The {} buffer has a length ({}) but no data.", what, buffer->length);
    return true;
}

OctStr toBytes(const KOV2X_SEC_Buffer* buffer)
{
    if (lacksData(buffer, "input"))
        throw std::invalid_argument("An input buffer has a length but no data");
    if (buffer == nullptr || buffer->length == 0)
        return OctStr();
    return OctStr(buffer->data, buffer->length);
}

int toBuffer(KOV2X_SEC_Buffer* buffer, const OctStr& bytes, bool checkCapacity)
{
    KOVRA_LOG_TRACE("toBuffer");
    if (buffer == nullptr)
        return kFailure;
    // Tested before the data pointer, so an empty result succeeds even when that pointer is null.
    if (bytes.empty()) {
        buffer->length = 0;
        return kSuccess;
    }
    // A capacity of 16 takes a 16-byte result but refuses 20 bytes, leaving length at 16.
    if (checkCapacity && buffer->length < bytes.size()) {
        KOVRA_LOG_ERROR("ret_encrypted_data size({}) must be greater than size of signed data({}).", buffer->length,
                        bytes.size());
        return kFailure;
    }
    if (buffer->data == nullptr) {
        KOVRA_LOG_ERROR("The output buffer has no data pointer.");
        return kFailure;
    }
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = bytes.size();
    return kSuccess;
}

void toBufferList(const std::vector<OctStr>& items, KOV2X_SEC_BufferList* out)
{
    KOV2X_SEC_BufferList list{nullptr, 0};
    try {
        list.items = new KOV2X_SEC_Buffer[items.size()]();
        for (const OctStr& bytes : items) {
            KOV2X_SEC_Buffer& item = list.items[list.count];
            if (KOV2X_SEC_NewBuffer(&item, bytes.size()) == nullptr)
                throw std::bad_alloc();
            // Counted only once its buffer exists, so the cleanup below sees a count of allocated
            // items only.
            ++list.count;
            KOVRA_LOG_TRACE("toBuffer");
            if (!bytes.empty())
                std::memcpy(item.data, bytes.data(), bytes.size());
        }
    } catch (...) {
        KOV2X_SEC_DeleteBufferList(&list);
        throw;
    }
    *out = list;
}

int handleV2XException()
{
    KOVRA_LOG_ENTRY();
    try {
        // Rethrows the exception in flight to sort it by type; with none in flight, this ends in
        // std::terminate.
        throw;
    } catch (const SecurityServiceException& e) {
        return convertResultCodeV2X(e.code());
    } catch (...) {
        return kFailure;
    }
}

int handleLcmException()
{
    KOVRA_LOG_ENTRY();
    try {
        throw;
    } catch (const SecurityServiceException& e) {
        return convertResultCodeLCM(e.code());
    } catch (...) {
        return kFailure;
    }
}

}  // namespace kovra::ee_util
