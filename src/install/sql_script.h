#pragma once
// Reading the schema script: splitting it into statements, sorting them into the run
// order, and the table names the importer reports.
#include <string>
#include <string_view>
#include <vector>

namespace install {

// Splits at ";" outside quoted text and comments. Quoted text ('...', "...", `...`) is kept
// byte for byte: a backslash escapes the next character inside '...' and "...", a doubled
// quote stays inside. "-- " (two dashes and a blank or line end), "#" and /* */ comments
// (/*! ones too) are dropped and stand for one blank. Outside quoted text, line breaks
// become blanks and runs of blanks collapse. Statements come back trimmed, without the
// semicolon; empty ones are dropped.
std::vector<std::string> splitSQLStatements(std::string_view text);

// The statement trimmed; over 100 bytes, its first 100 bytes and "...".
std::string statementDisplay(std::string_view stmt);

enum class StatementKind { CreateTable, Index, Insert, Other };
StatementKind classifyStatement(std::string_view stmt);

struct OrderedStatement {
  std::string sql;
  StatementKind kind;
};
// CREATE TABLE group, index group, other group, INSERT group, each in file order.
std::vector<OrderedStatement> orderStatements(const std::vector<std::string>& stmts);

std::string extractTableNameFromCreateTable(std::string_view stmt);
std::string extractTableNameFromIndex(std::string_view stmt);

}  // namespace install
