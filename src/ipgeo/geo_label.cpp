/*
 * Builds a one-line place label from the country, province, city and code of a geolocation record.
 * FormatGeoLabelLang picks the English or Chinese formatter from the language tag. Both answer the
 * codes LOCAL and PRIVATE with a fixed text, then collect the parts that are neither empty nor
 * repeated, and join them from the largest place to the smallest. The Chinese formatter uses the
 * names as given, while the English one first translates them through the country table and the
 * place table. The only shared data are constant tables.
 */
#include "ipgeo/geo_label.h"

#include <unordered_map>
#include <vector>

#include "ipgeo/country_names.h"
#include "platform/text/text.h"

namespace ipgeo {

namespace {

using platform::text::TrimSpace;

constexpr std::string_view kSep = " · ";

// Tried in this order by englishPlaceName. The longer endings stand before the bare 自治区 they
// contain, so the most specific one is cut first.
const char* const kPlaceSuffixes[] = {"特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区", "自治区",
                                      "省",         "市",           "地区",       "盟"};

// Built on the first call and then shared read-only; C++ makes that initialization thread-safe. A
// short form such as 大连 must be a key for the suffix removal in englishPlaceName to find it. When
// adding a place, enter the short form, and the full form too if its ending is not in
// kPlaceSuffixes.
const std::unordered_map<std::string, std::string>& englishPlaceNames() {
  static const std::unordered_map<std::string, std::string> names = {
      {"中国", "China"}, {"中华人民共和国", "China"},
      {"本地", "Local"},
      {"内网", "Private network"},
      {"北京", "Beijing"}, {"北京市", "Beijing"},
      {"天津", "Tianjin"}, {"天津市", "Tianjin"},
      {"上海", "Shanghai"}, {"上海市", "Shanghai"},
      {"重庆", "Chongqing"}, {"重庆市", "Chongqing"},
      {"河北", "Hebei"}, {"河北省", "Hebei"},
      {"山西", "Shanxi"}, {"山西省", "Shanxi"},
      {"辽宁", "Liaoning"}, {"辽宁省", "Liaoning"},
      {"吉林", "Jilin"}, {"吉林省", "Jilin"},
      {"黑龙江", "Heilongjiang"}, {"黑龙江省", "Heilongjiang"},
      {"江苏", "Jiangsu"}, {"江苏省", "Jiangsu"},
      {"浙江", "Zhejiang"}, {"浙江省", "Zhejiang"},
      {"安徽", "Anhui"}, {"安徽省", "Anhui"},
      {"福建", "Fujian"}, {"福建省", "Fujian"},
      {"江西", "Jiangxi"}, {"江西省", "Jiangxi"},
      {"山东", "Shandong"}, {"山东省", "Shandong"},
      {"河南", "Henan"}, {"河南省", "Henan"},
      {"湖北", "Hubei"}, {"湖北省", "Hubei"},
      {"湖南", "Hunan"}, {"湖南省", "Hunan"},
      {"广东", "Guangdong"}, {"广东省", "Guangdong"},
      {"海南", "Hainan"}, {"海南省", "Hainan"},
      {"四川", "Sichuan"}, {"四川省", "Sichuan"},
      {"贵州", "Guizhou"}, {"贵州省", "Guizhou"},
      {"云南", "Yunnan"}, {"云南省", "Yunnan"},
      {"陕西", "Shaanxi"}, {"陕西省", "Shaanxi"},
      {"甘肃", "Gansu"}, {"甘肃省", "Gansu"},
      {"青海", "Qinghai"}, {"青海省", "Qinghai"},
      {"台湾", "Taiwan"}, {"台湾省", "Taiwan"},
      {"内蒙古", "Inner Mongolia"}, {"内蒙古自治区", "Inner Mongolia"},
      {"广西", "Guangxi"}, {"广西壮族自治区", "Guangxi"},
      {"西藏", "Tibet"}, {"西藏自治区", "Tibet"},
      {"宁夏", "Ningxia"}, {"宁夏回族自治区", "Ningxia"},
      {"新疆", "Xinjiang"}, {"新疆维吾尔自治区", "Xinjiang"},
      {"香港", "Hong Kong"}, {"香港特别行政区", "Hong Kong"},
      {"澳门", "Macao"}, {"澳门特别行政区", "Macao"},
      {"深圳", "Shenzhen"}, {"深圳市", "Shenzhen"},
      {"广州", "Guangzhou"}, {"广州市", "Guangzhou"},
      {"东莞", "Dongguan"}, {"东莞市", "Dongguan"},
      {"佛山", "Foshan"}, {"佛山市", "Foshan"},
      {"珠海", "Zhuhai"}, {"珠海市", "Zhuhai"},
      {"中山", "Zhongshan"}, {"中山市", "Zhongshan"},
      {"惠州", "Huizhou"}, {"惠州市", "Huizhou"},
      {"汕头", "Shantou"}, {"汕头市", "Shantou"},
      {"杭州", "Hangzhou"}, {"杭州市", "Hangzhou"},
      {"宁波", "Ningbo"}, {"宁波市", "Ningbo"},
      {"温州", "Wenzhou"}, {"温州市", "Wenzhou"},
      {"南京", "Nanjing"}, {"南京市", "Nanjing"},
      {"苏州", "Suzhou"}, {"苏州市", "Suzhou"},
      {"无锡", "Wuxi"}, {"无锡市", "Wuxi"},
      {"常州", "Changzhou"}, {"常州市", "Changzhou"},
      {"厦门", "Xiamen"}, {"厦门市", "Xiamen"},
      {"福州", "Fuzhou"}, {"福州市", "Fuzhou"},
      {"泉州", "Quanzhou"}, {"泉州市", "Quanzhou"},
      {"青岛", "Qingdao"}, {"青岛市", "Qingdao"},
      {"济南", "Jinan"}, {"济南市", "Jinan"},
      {"烟台", "Yantai"}, {"烟台市", "Yantai"},
      {"郑州", "Zhengzhou"}, {"郑州市", "Zhengzhou"},
      {"武汉", "Wuhan"}, {"武汉市", "Wuhan"},
      {"长沙", "Changsha"}, {"长沙市", "Changsha"},
      {"成都", "Chengdu"}, {"成都市", "Chengdu"},
      {"西安", "Xi'an"}, {"西安市", "Xi'an"},
      {"昆明", "Kunming"}, {"昆明市", "Kunming"},
      {"贵阳", "Guiyang"}, {"贵阳市", "Guiyang"},
      {"南宁", "Nanning"}, {"南宁市", "Nanning"},
      {"海口", "Haikou"}, {"海口市", "Haikou"},
      {"三亚", "Sanya"}, {"三亚市", "Sanya"},
      {"大连", "Dalian"}, {"大连市", "Dalian"},
      {"沈阳", "Shenyang"}, {"沈阳市", "Shenyang"},
      {"哈尔滨", "Harbin"}, {"哈尔滨市", "Harbin"},
      {"长春", "Changchun"}, {"长春市", "Changchun"},
      {"石家庄", "Shijiazhuang"}, {"石家庄市", "Shijiazhuang"},
      {"太原", "Taiyuan"}, {"太原市", "Taiyuan"},
      {"呼和浩特", "Hohhot"}, {"呼和浩特市", "Hohhot"},
      {"合肥", "Hefei"}, {"合肥市", "Hefei"},
      {"南昌", "Nanchang"}, {"南昌市", "Nanchang"},
      {"兰州", "Lanzhou"}, {"兰州市", "Lanzhou"},
      {"西宁", "Xining"}, {"西宁市", "Xining"},
      {"银川", "Yinchuan"}, {"银川市", "Yinchuan"},
      {"乌鲁木齐", "Urumqi"}, {"乌鲁木齐市", "Urumqi"},
      {"拉萨", "Lhasa"}, {"拉萨市", "Lhasa"},
      {"台北", "Taipei"}, {"台北市", "Taipei"},
  };
  return names;
}

// Expects non-empty parts, which both formatters ensure. 中国, 广东省 and 深圳市 become "中国 · 广东省 · 深圳市";
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kSep;
    out += p;
  }
  return out;
}

}  // namespace

// Case, outer blanks and underscores do not matter: "en_US" becomes "en-us" and matches. Requiring
// the dash keeps longer codes that merely begin with "en" from counting as English.
bool preferEnglishGeo(std::string_view lang) {
  std::string t = platform::text::ToLower(TrimSpace(lang));
  for (char& c : t)
    if (c == '_') c = '-';
  return t == "en" || t.starts_with("en-");
}

std::string FormatGeoLabelLang(std::string_view lang, std::string_view country, std::string_view province,
                               std::string_view city, std::string_view isp, std::string_view code) {
  // Any tag that is not English, an empty one included, gets the Chinese label.
  if (preferEnglishGeo(lang)) return formatGeoLabelEN(country, province, city, isp, code);
  return formatGeoLabelZH(country, province, city, isp, code);
}

std::string formatGeoLabelZH(std::string_view country, std::string_view province, std::string_view city,
                             std::string_view isp, std::string_view code) {
  std::string c = platform::text::ToUpper(TrimSpace(code));
  // These codes stand for addresses without a real place, so they win over whatever names the
  // record holds. The code is trimmed and upper-cased first, so "local" matches too.
  if (c == "LOCAL") return "本地";
  if (c == "PRIVATE") return "内网";
  std::vector<std::string> parts;
  if (!country.empty()) parts.emplace_back(country);
  // Compared byte for byte, so a province that repeats the country is shown once; the city is
  // checked against the province in the same way.
  if (!province.empty() && province != country) parts.emplace_back(province);
  if (!city.empty() && city != province) parts.emplace_back(city);
  return join(parts);
}

std::string formatGeoLabelEN(std::string_view country, std::string_view province, std::string_view city,
                             std::string_view isp, std::string_view code) {
  std::string c = platform::text::ToUpper(TrimSpace(code));
  if (c == "LOCAL") return "Local";
  if (c == "PRIVATE") return "Private network";
  // Translation comes before the comparisons below because different Chinese forms can share one
  // English name. With 中国, 北京 and 北京市 and an empty code, the parts become China, Beijing and
  // Beijing, and the label is "China · Beijing".
  std::string countryEN = englishCountryName(country, code);
  std::string provinceEN = englishPlaceName(province);
  std::string cityEN = englishPlaceName(city);
  std::vector<std::string> parts;
  if (!countryEN.empty()) parts.push_back(countryEN);
  if (!provinceEN.empty() && !geoLabelEqualFold(provinceEN, countryEN)) parts.push_back(provinceEN);
  // The city is checked against the country as well, which covers a record whose province is empty
  // and whose city has the country's name.
  if (!cityEN.empty() && !geoLabelEqualFold(cityEN, provinceEN) && !geoLabelEqualFold(cityEN, countryEN))
    parts.push_back(cityEN);
  return join(parts);
}

// The code is preferred to the name, since it does not depend on the language or spelling of the
// record. An empty code, "0" or a code missing from the table falls back to translating the name.
std::string englishCountryName(std::string_view country, std::string_view code) {
  std::string c = platform::text::ToUpper(TrimSpace(code));
  if (!c.empty() && c != "0") {
    const auto& names = englishCountryNames();
    if (auto it = names.find(c); it != names.end()) return it->second;
  }
  if (!country.empty()) return englishPlaceName(country);
  // The country is empty here, so the result is empty and the formatter leaves the part out.
  return TrimSpace(country);
}

std::string englishPlaceName(std::string_view name) {
  std::string n = TrimSpace(name);
  // "0" is treated as a missing value, so it never shows up in an English label.
  if (n.empty() || n == "0") return "";
  const auto& names = englishPlaceNames();
  // The exact name is tried first, so full forms listed in the table need no suffix removal.
  if (auto it = names.find(n); it != names.end()) return it->second;
  for (std::string_view suffix : kPlaceSuffixes) {
    // The size check keeps a name that is nothing but a suffix from being cut to an empty string.
    // 大连地区 is not in the table; cutting 地区 leaves 大连, which gives Dalian. If the shortened name is
    // unknown, the loop goes on with the next suffix.
    if (n.size() > suffix.size() && n.ends_with(suffix)) {
      if (auto it = names.find(n.substr(0, n.size() - suffix.size())); it != names.end()) return it->second;
    }
  }
  // An unknown name is returned trimmed but untranslated, so names already in English pass through
  // and others keep their original script.
  return n;
}

// Ignores outer blanks and letter case, so " beijing" and "Beijing" count as the same place.
bool geoLabelEqualFold(std::string_view a, std::string_view b) {
  return platform::text::EqualFold(TrimSpace(a), TrimSpace(b));
}

}  // namespace ipgeo
