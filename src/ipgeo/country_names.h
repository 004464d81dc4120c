#pragma once
// ISO 3166-1 alpha-2 codes (upper case) to common English country names; generated.
#include <string>
#include <unordered_map>

namespace ipgeo {

const std::unordered_map<std::string, std::string>& englishCountryNames();

}  // namespace ipgeo
