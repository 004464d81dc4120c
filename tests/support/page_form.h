#pragma once
// A form of a served page as a browser submits it: the fields it always sends (text inputs,
// selects, text areas, hidden fields, the checked radio of a group) with the values the page
// shows. Check boxes, file inputs and buttons are left out: unchecked boxes are absent anyway.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/html/entities.h"
#include "platform/http/url.h"

namespace testsupport {

class PageForm {
 public:
  // The <form> of html that holds the first occurrence of needle (such as its action="..."
  // or the value of its hidden action field); no fields when there is none.
  PageForm(const std::string& html, const std::string& needle) {
    std::size_t hit = html.find(needle);
    std::size_t at = hit == std::string::npos ? hit : html.rfind("<form", hit);
    if (at == std::string::npos) return;
    std::size_t end = html.find("</form>", at);
    std::string form = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
    static const std::regex tag(R"(<(input|select|textarea)\b([^>]*)>)");
    for (auto it = std::sregex_iterator(form.begin(), form.end(), tag); it != std::sregex_iterator(); ++it) {
      const std::string kind = (*it)[1];
      const std::string attrs = (*it)[2];
      std::string name = attr(attrs, "name");
      if (name.empty() || hasWord(attrs, "disabled")) continue;
      std::string type = attr(attrs, "type");
      std::size_t after = it->position() + it->length();
      if (kind == "select") {
        fields_.emplace_back(name, selected(form.substr(after, form.find("</select>", after) - after)));
      } else if (kind == "textarea") {
        fields_.emplace_back(name, platform::html::UnescapeString(form.substr(after, form.find("</textarea>", after) - after)));
      } else if (type == "checkbox" || type == "file" || type == "submit" || type == "button") {
        continue;
      } else if (type != "radio" || hasWord(attrs, "checked")) {
        fields_.emplace_back(name, platform::html::UnescapeString(attr(attrs, "value")));
      }
    }
  }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

  // body (url-encoded) followed by every field of the form that body does not name.
  std::string complete(const std::string& body) const { return encode(body, ""); }
  // The whole form without the field named skip, after body's own fields.
  std::string without(const std::string& skip, const std::string& body = "") const { return encode(body, skip); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;

  static std::string attr(const std::string& attrs, const std::string& key) {
    std::smatch m;
    std::regex re("(^|\\s)" + key + "=\"([^\"]*)\"");
    return std::regex_search(attrs, m, re) ? m[2].str() : "";
  }
  static bool hasWord(const std::string& attrs, const std::string& word) {
    return std::regex_search(attrs, std::regex("(^|\\s)" + word + "(\\s|$|=)"));
  }
  static std::string selected(const std::string& options) {
    static const std::regex opt(R"(<option\b([^>]*)>)");
    std::string first;
    bool any = false;
    for (auto it = std::sregex_iterator(options.begin(), options.end(), opt); it != std::sregex_iterator(); ++it) {
      std::string a = (*it)[1];
      std::string v = platform::html::UnescapeString(attr(a, "value"));
      if (hasWord(a, "selected")) return v;
      if (!any) first = v, any = true;
    }
    return first;
  }
  std::string encode(const std::string& body, const std::string& skip) const {
    auto named = platform::http::parseQuery(body);
    std::string out = body;
    for (const auto& [k, v] : fields_) {
      if (k == skip || named.has(k)) continue;
      if (!out.empty()) out += '&';
      out += platform::http::queryEscape(k) + "=" + platform::http::queryEscape(v);
    }
    return out;
  }
};

}  // namespace testsupport
