#pragma once
// kovra::lcm::StationContext: what the lifecycle reads of its station's record outside the
// lifecycle section, taken once when the station is built (never from the process's record).

#include <string>

#include "zel_config/config.h"

namespace kovra::lcm {

struct StationContext {
    std::string keyDbFolder;   // the proxy's store (empty: the lifecycle repository's folder)
    std::string countryTable;  // the signer's region source, as the station's record names it
    config::CountryInspectionType countryInspection = config::CountryInspectionType::countryDb;

    static StationContext of(const config::SecurityServicesConfig& record)
    {
        return {record.keyDbFolder(), record.countryTable(), record.countryInspectionType};
    }
};

}  // namespace kovra::lcm
