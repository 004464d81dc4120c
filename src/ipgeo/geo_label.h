/*
 * FormatGeoLabelLang is the entry point that chooses a language; the other functions are the steps
 * it is built from and can be called on their own.
 */
#pragma once
// Short display labels of a geolocation record in Chinese or English.
#include <string>
#include <string_view>

namespace ipgeo {

std::string FormatGeoLabelLang(std::string_view lang, std::string_view country, std::string_view province,
                               std::string_view city, std::string_view isp, std::string_view code);
bool preferEnglishGeo(std::string_view lang);
std::string formatGeoLabelZH(std::string_view country, std::string_view province, std::string_view city,
                             std::string_view isp, std::string_view code);
std::string formatGeoLabelEN(std::string_view country, std::string_view province, std::string_view city,
                             std::string_view isp, std::string_view code);
// An empty result means that neither the code nor the name gave a country.
std::string englishCountryName(std::string_view country, std::string_view code);
// Returns the trimmed input when no translation is known.
std::string englishPlaceName(std::string_view name);
bool geoLabelEqualFold(std::string_view a, std::string_view b);

}  // namespace ipgeo
