/*
 * Holds the crypto settings as plain nested records with no checks of their own. Each scalar and
 * string has its default in its initializer, so a default-constructed CryptoFunctionConfig is
 * complete and a reader need only overwrite what it finds. General settings sit at the top level
 * or in small groups, and those of one hardware vendor sit under VenderSpecific. A new member also
 * needs a line in both to_json and from_json of its record, or it will not reach the configuration
 * file.
 */
#pragma once
// Configuration of the crypto layer (the "crypto" object of zel.conf). Defaults are the built-in ones.

#include <cstdint>
#include <string>

namespace kovra {

struct CryptoFunctionConfig {
    struct SignHSM {
        bool activate = true;
        std::string configPath = "etc";
    };
    struct VerifyHWAccelerator {
        bool activate = true;
    };
    struct Affinity {
        bool enable = false;
        std::uint32_t cpu_index = 0;
    };
    struct VenderSpecific {
        struct NXP {
            struct Dispatcher {
                // A relative path, as are the defaults of configPath and dbPath.
                std::string serverPath = "./bin/disp_server";
                std::uint32_t threadA_algoType = 1;
                std::uint32_t threadB_algoType = 1;
                std::uint32_t threadA_maxCoreTime = 100;
                std::uint32_t threadB_maxCoreTime = 100;
                std::uint32_t ttlInCachePCAR = 60;
                std::uint32_t ttlInCachePCA = 3600;
                std::uint32_t cacheSizePCAR = 1000;
                std::uint32_t cacheSizePCA = 50;
            };
            // Separate from the flag of the same name in Autotalks; setting one leaves the other
            // alone.
            bool standalone = true;
            Dispatcher dispatcher;
        };
        struct Autotalks {
            struct Secton {
                bool activate = false;
                std::string remoteInterface = "eth1";
            };
            struct VerifyParams {
                std::uint32_t aggregateSize = 8;
                std::uint32_t waitInterval = 1000;
                // Kept as free text: neither this record nor its JSON reader limits the values.
                std::string waitType = "FOREVER";
                std::uint32_t waitUsec = 100000;
                bool verifySignature = true;
            };
            bool standalone = true;
            Secton secton;
            VerifyParams verifyParams;
        };
        NXP nxp;
        Autotalks autotalks;
    };

    // A stand-alone facade of tools and tests: its verification workers never start. Not in JSON.
    bool testInstance = false;
    SignHSM signHSM;
    VerifyHWAccelerator verifyHWAccelerator;
    bool enableTraceLog = true;
    Affinity affinity;
    std::uint32_t swThreads = 0;
    std::string dbPath = "data";
    std::uint32_t pkCacheSize = 1000;
    std::uint32_t pkCacheTtl = 60;
    VenderSpecific venderSpecific;
};

}  // namespace kovra
