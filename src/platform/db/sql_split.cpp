/*
 * Walks the script once from left to right, copying text into cur and handing it to pushTrimmed at
 * each semicolon and at the end. Quoted text is copied whole and comments are skipped whole, so a
 * semicolon inside either doesn't split.
 */
#include "platform/db/sql_split.h"

#include <cctype>

namespace platform::db {

namespace {

void pushTrimmed(std::vector<std::string>& out, std::string& cur) {
  size_t b = 0, e = cur.size();
  while (b < e && std::isspace(static_cast<unsigned char>(cur[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(cur[e - 1]))) --e;
  if (e > b) out.emplace_back(cur.substr(b, e - b));
  cur.clear();
}

}  // namespace

std::vector<std::string> splitSQLStatements(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t start = i++;
      while (i < n) {
        // Skipping the pair keeps the quote in 'it\'s' from ending the text. In backticks a
        // backslash is an ordinary character.
        if (s[i] == '\\' && c != '`' && i + 1 < n) {
          i += 2;
        } else if (s[i] == c) {
          if (i + 1 < n && s[i + 1] == c) {
            i += 2;  // doubled quote stands for itself
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
      cur.append(s.substr(start, i - start));
      continue;
    }
    // "-- " needs a blank (or the line end) after the dashes, as MySQL reads it.
    bool dashComment = c == '-' && i + 1 < n && s[i + 1] == '-' &&
                       (i + 2 >= n || std::isspace(static_cast<unsigned char>(s[i + 2])));
    if (dashComment || c == '#') {
      while (i < n && s[i] != '\n') ++i;
      // The newline isn't consumed, so it still separates the words around the comment.
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      bool executable = (i + 2 < n && s[i + 2] == '!') || (i + 3 < n && s[i + 2] == 'M' && s[i + 3] == '!');
      size_t end = s.find("*/", i + 2);
      // An unclosed comment runs to the end of the script.
      end = end == std::string_view::npos ? n : end + 2;
      if (executable) cur.append(s.substr(i, end - i));
      else cur += ' ';
      i = end;
      continue;
    }
    if (c == ';') {
      pushTrimmed(out, cur);
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  // The last statement needs no closing semicolon.
  pushTrimmed(out, cur);
  return out;
}

}  // namespace platform::db
