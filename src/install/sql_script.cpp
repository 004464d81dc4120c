/*
 * Turns a schema script into statements ready to run, in an order that respects their
 * dependencies. splitSQLStatements scans the text once, byte by byte, and collects each statement
 * in a Gather until a semicolon or the end of the script. orderStatements then sorts the pieces by
 * the kind that classifyStatement reads from their first words. That check and the table name
 * helpers expect the trimmed, single-blank form the splitter produces. The remaining functions
 * yield short texts for display. No state survives a call.
 */
#include "install/sql_script.h"

#include "platform/log/log.h"
#include "platform/text/text.h"

namespace install {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Removes every leading and trailing character found in cutset.
std::string stripQuotes(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

// The statement gathered so far; blanks outside quoted text are kept single.
struct Gather {
  std::string cur;
  void blank() {
    // A blank is never put first and never doubled, so a comment between two line breaks still
    // leaves one blank.
    if (!cur.empty() && cur.back() != ' ') cur += ' ';
  }
  void flush(std::vector<std::string>& out) {
    // The trimmed view points into cur, so it has to be copied to out before cur is cleared.
    std::string_view t = platform::text::TrimASCIISpaceView(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  }
};

}  // namespace

std::vector<std::string> splitSQLStatements(std::string_view s) {
  std::vector<std::string> out;
  Gather g;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Scans to the matching closing quote, so semicolons and comment marks inside are plain
      // text. For 'it''s; ok' the doubled quote continues the scan, and the whole text lands in
      // one statement.
      std::size_t start = i++;
      while (i < n) {
        // Inside backticks a backslash is an ordinary character. A backslash that is the very last
        // byte is ordinary too, which keeps i from passing n.
        if (s[i] == '\\' && c != '`' && i + 1 < n) {
          i += 2;  // the escaped character, whatever it is, stays inside
        } else if (s[i] == c) {
          ++i;
          if (i < n && s[i] == c) {
            ++i;  // a doubled quote stands for itself
            continue;
          }
          break;
        } else {
          ++i;
        }
      }
      // Copied in one piece, quotes included, so blanks inside are not collapsed. If the closing
      // quote is missing, the rest of the script is taken as quoted text.
      g.cur.append(s.substr(start, i - start));
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      g.blank();
      continue;
    }
    // Two dashes alone are not enough: "5--1" stays an expression, while "-- note" or dashes at
    // the end of the text start a comment.
    bool dashComment = c == '-' && i + 1 < n && s[i + 1] == '-' &&
                       (i + 2 >= n || isSpace(static_cast<unsigned char>(s[i + 2])) ||
                        static_cast<unsigned char>(s[i + 2]) < 0x20);
    if (dashComment || c == '#') {
      while (i < n && s[i] != '\n') ++i;  // the line feed itself ends up as a blank
      continue;
    }
    if (c == ';') {
      g.flush(out);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n' || c == ' ') {
      g.blank();
    } else {
      g.cur += c;
    }
    ++i;
  }
  // The last statement may come without a semicolon.
  g.flush(out);
  return out;
}

std::string statementDisplay(std::string_view stmt) {
  std::string_view t = platform::text::TrimASCIISpaceView(stmt);
  if (t.size() > 100) return std::string(t.substr(0, 100)) + "...";
  return std::string(t);
}

// Looks only at the start of the text, ignoring letter case, so leading blanks or a comment would
// give Other. "CREATE TEMPORARY TABLE" is Other as well.
StatementKind classifyStatement(std::string_view stmt) {
  std::string l = platform::text::ToLowerASCII(stmt);
  if (l.starts_with("create table")) return StatementKind::CreateTable;
  if (l.starts_with("create index") || l.starts_with("create unique index")) return StatementKind::Index;
  if (l.starts_with("insert")) return StatementKind::Insert;
  return StatementKind::Other;
}

// Tables come first because indexes and inserts need them to exist. An INSERT, a CREATE INDEX and
// a CREATE TABLE given in that order come back as table, index, insert. Statements of one kind
// keep their relative order.
std::vector<OrderedStatement> orderStatements(const std::vector<std::string>& stmts) {
  std::vector<OrderedStatement> tables, indexes, others, inserts;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    StatementKind k = classifyStatement(stmts[i]);
    switch (k) {
      case StatementKind::CreateTable:
        if (auto name = extractTableNameFromCreateTable(stmts[i]); !name.empty())
          platform::log::printf("识别到CREATE TABLE语句 [{}]: {}", i + 1, name);
        tables.push_back({stmts[i], k});
        break;
      case StatementKind::Index: indexes.push_back({stmts[i], k}); break;
      case StatementKind::Insert: inserts.push_back({stmts[i], k}); break;
      case StatementKind::Other: others.push_back({stmts[i], k}); break;
    }
  }
  platform::log::printf("MySQL SQL语句排序完成: CREATE TABLE={}, CREATE INDEX={}, 其他={}, INSERT={}", tables.size(),
                        indexes.size(), others.size(), inserts.size());
  std::vector<OrderedStatement> out;
  out.reserve(stmts.size());
  // The list holds pointers so that the vectors are not copied, and the statements can be moved
  // out of them.
  for (auto* group : {&tables, &indexes, &others, &inserts})
    for (auto& st : *group) out.push_back(std::move(st));
  return out;
}

// Positions found in the lower-cased copy are applied to the original text, which keeps the name's
// own letter case. "CREATE TABLE IF NOT EXISTS `Users` (id INT)" has "table" at 7; after the 13
// characters of "if not exists" are cut, the text between the backticks gives Users. Returns an
// empty string when "table" or the closing backtick is missing.
std::string extractTableNameFromCreateTable(std::string_view stmt) {
  std::string l = platform::text::ToLowerASCII(stmt);
  auto at = l.find("table");
  if (at == std::string::npos) return "";
  std::string_view rest = platform::text::TrimASCIISpaceView(stmt.substr(at + 5));
  if (platform::text::ToLowerASCII(rest.substr(0, 13)) == "if not exists") rest = platform::text::TrimASCIISpaceView(rest.substr(13));
  if (!rest.empty() && rest.front() == '`') {
    auto close = rest.find('`', 1);
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  auto end = rest.find_first_of(" (");
  std::string_view name = platform::text::TrimASCIISpaceView(end == std::string_view::npos ? rest : rest.substr(0, end));
  return stripQuotes(name, "`'\"");
}

// Takes the first word after " on ". For "CREATE INDEX i ON `users` (a)" the first stripping
// removes the leading backtick, the word is then "users`", and the last stripping leaves users.
// Without " on " the result is empty.
std::string extractTableNameFromIndex(std::string_view stmt) {
  std::string l = platform::text::ToLowerASCII(stmt);
  auto at = l.find(" on ");
  if (at == std::string::npos) return "";
  std::string rest = stripQuotes(stripQuotes(stripQuotes(platform::text::TrimASCIISpaceView(stmt.substr(at + 4)), "`"), "'"), "\"");
  std::string_view r = platform::text::TrimASCIISpaceView(rest);
  auto end = r.find_first_of(" \t\n\r\v\f");
  std::string_view word = end == std::string_view::npos ? r : r.substr(0, end);
  return stripQuotes(word, "`'\"");
}

}  // namespace install
