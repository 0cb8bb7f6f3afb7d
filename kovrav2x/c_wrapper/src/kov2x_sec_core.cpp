// Buffers, result-code names, and the start and end of a handle.
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

namespace {

// Creations and destructions of handles never overlap.
std::mutex& globalMutex()
{
    // Process lifetime: a lock, no station data.
    static std::mutex m;
    return m;
}

}  // namespace

extern "C" {

void KOV2X_SEC_SetBuffer(KOV2X_SEC_Buffer* buffer, uint8_t* data, uint32_t length)
{
    if (buffer == nullptr)
        return;
    buffer->data = data;
    buffer->length = length;
    // Marks the bytes as borrowed, so KOV2X_SEC_DeleteBuffer leaves them alone. Whatever the
    // buffer held before is not released here.
    buffer->owned = 0;
}

void KOV2X_SEC_SetBufferList(KOV2X_SEC_BufferList* list, KOV2X_SEC_Buffer* items, uint32_t count)
{
    if (list == nullptr)
        return;
    list->items = items;
    list->count = count;
}

uint8_t* KOV2X_SEC_NewBuffer(KOV2X_SEC_Buffer* buffer, uint32_t size)
{
    if (buffer == nullptr)
        return nullptr;
    // nothrow turns an exhausted heap into a null return with the buffer untouched. Size 0 still
    // gives a non-null pointer that has to be released.
    uint8_t* data = new (std::nothrow) uint8_t[size];
    if (data == nullptr)
        return nullptr;
    buffer->data = data;
    buffer->length = size;
    buffer->owned = 1;
    return data;
}

void KOV2X_SEC_DeleteBuffer(KOV2X_SEC_Buffer* buffer)
{
    if (buffer == nullptr || buffer->owned == 0)
        return;
    delete[] buffer->data;
    buffer->data = nullptr;
    buffer->length = 0;
    // With the flag cleared, a second delete of the same buffer returns early instead of freeing
    // twice.
    buffer->owned = 0;
}

void KOV2X_SEC_DeleteBufferList(KOV2X_SEC_BufferList* list)
{
    if (list == nullptr)
        return;
    if (list->items != nullptr) {
        // Each item follows its own owned flag, so borrowed data survives. The item array itself
        // is always released and must therefore come from new[].
        for (uint32_t i = 0; i < list->count; ++i)
            KOV2X_SEC_DeleteBuffer(&list->items[i]);
        delete[] list->items;
    }
    list->items = nullptr;
    list->count = 0;
}

int KOV2X_SEC_ConvertRcToString(int code, KOV2X_SEC_Buffer* name)
{
    try {
        std::string_view text;
        const int rc = kovra::convertRcToString(code, text);
        // The name is set whatever rc is, as a borrowed view the caller must neither write to nor
        // free. A null name is skipped by SetBuffer, and the code is still returned.
        KOV2X_SEC_SetBuffer(name, reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())),
                            static_cast<uint32_t>(text.size()));
        return rc;
    } catch (...) {
        return kFailure;
    }
}

int KOV2X_SEC_Initialize(const char* confPath, void** handle)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(globalMutex());
    if (handle == nullptr)
        return kFailure;
    try {
        // Building a std::string from a null pointer is undefined, so the null path is turned into
        // an exception first and takes the common route to a result code.
        if (confPath == nullptr)
            throw std::invalid_argument("No configuration path");
        auto* created = new kovra::SecurityServices(std::string(confPath), false);
        *handle = created;
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_Deinitialize(void* handle)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(globalMutex());
    if (handle == nullptr)
        return kFailure;
    // The handle comes by value, so the caller's copy still holds the old address afterwards and
    // must not be used again.
    delete services(handle);
    return kSuccess;
}

}  // extern "C"
