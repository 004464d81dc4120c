#pragma once
// Edition and brand identity: names, links and default locale fixed at build
// time. Other code asks these getters instead of testing the edition itself.
#include <string>
#include <string_view>

namespace core {

inline constexpr const char* kBuildVersion = "3.49.4";
inline constexpr const char* kReleaseBuildDate = "20261118";

// Build-time values as given (blank means "use the edition's default").
struct BrandValues {
  std::string product_code;
  std::string product_name;
  std::string brand_name;
  std::string brand_team;
  std::string brand_url;
  std::string brand_host;
  std::string default_locale;
};

// The values this binary was built with.
BrandValues BuildBrandValues();

// Brand identity over a set of build-time values; the partner edition's defaults
// replace main-edition values left in place.
class Brand {
 public:
  explicit Brand(BrandValues raw);

  bool IsKsTilvar() const;
  bool IsTilvarIntl() const { return !IsKsTilvar(); }
  std::string GetProductCode() const;
  std::string GetReleaseBinaryName() const { return GetProductCode(); }
  std::string GetProductName() const;
  std::string GetProductDisplayName() const;
  std::string GetBrandName() const;
  std::string GetBrandTeam() const;
  std::string GetBrandURL() const;
  std::string GetOfficialLinkURL() const;
  std::string GetProductDetailURL() const;
  std::string GetBrandHost() const;
  std::string GetDefaultLocale() const;
  std::string GetGeneratorMeta() const;
  // GetProductName() + " " + edition ("Free" when blank) + " v" + version + " (build " + date + ")".
  std::string GetCopyrightMeta(std::string_view edition) const;
  std::string IMConfigGuideURL() const;
  std::string IMConfigGuideLabel() const;

  const BrandValues& values() const { return v_; }

 private:
  BrandValues v_;
};

// The process-wide identity of this build.
const Brand& CurrentBrand();

bool IsKsTilvar();
bool IsTilvarIntl();
std::string GetProductCode();
std::string GetReleaseBinaryName();
std::string GetProductName();
std::string GetProductDisplayName();
std::string GetBrandName();
std::string GetBrandTeam();
std::string GetBrandURL();
std::string GetOfficialLinkURL();
std::string GetProductDetailURL();
std::string GetBrandHost();
std::string GetDefaultLocale();
std::string GetGeneratorMeta();
std::string GetCopyrightMeta(std::string_view edition);
std::string IMConfigGuideURL();
std::string IMConfigGuideLabel();

// url with utm_source=source set (lower-cased); see brand.cpp for the rules.
std::string AppendUTMSource(std::string_view url, std::string_view source);

}  // namespace core
