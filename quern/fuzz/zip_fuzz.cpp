// Zip archives from an untrusted source (SCMS downloads, bundles).
#include <cstdint>

#include "quern/zip_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kovra::ZipManager zip;
    zip.setLimits({1u << 20, 4u << 20, 256});
    if (zip.loadFromMem(kovra::OctStr(data, static_cast<kovra::OctStr::size_type>(size)))) {
        for (const auto& name : zip.getAllFileNames())
            (void)zip.getFile(name);
        (void)zip.getDirectories();
    }
    return 0;
}
