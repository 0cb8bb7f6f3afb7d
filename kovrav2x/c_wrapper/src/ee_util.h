#pragma once
// What every C function of the library shares: byte conversions between the C records and byte
// strings, outputs written within the caller's capacity, and the two catch-alls.

#include <cstdint>
#include <vector>

#include "kov2x_sec.h"
#include "kovrav2x/security_services.h"
#include "quern/octstr.h"

namespace kovra::ee_util {

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 9999;
// The same bound on every platform for the item count of an input list (a longer one is refused).
inline constexpr std::uint32_t kMaxListItems = 89478485;

// True when an input buffer has a length but no data pointer; logged as an error naming `what`.
bool lacksData(const KOV2X_SEC_Buffer* buffer, const char* what);

// The bytes of an input buffer: null or length 0 give the empty string; a null data pointer with
// a length is logged and raises std::invalid_argument.
OctStr toBytes(const KOV2X_SEC_Buffer* buffer);

// Copies a result into the caller's buffer. An empty result sets length 0. With checkCapacity the
// buffer's length on entry is its capacity: a result that does not fit is refused (logged, 9999)
// and nothing is written. A null data pointer is refused as well.
int toBuffer(KOV2X_SEC_Buffer* buffer, const OctStr& bytes, bool checkCapacity);

// A library-owned list (released by KOV2X_SEC_DeleteBufferList) holding a copy of each item, in
// order; on failure nothing is left allocated and the list is untouched.
void toBufferList(const std::vector<OctStr>& items, KOV2X_SEC_BufferList* list);

// Inside a catch block: the public code of the exception being handled.
int handleV2XException();
int handleLcmException();

inline SecurityServices* services(void* handle) { return convertFromHandle(handle); }

}  // namespace kovra::ee_util
