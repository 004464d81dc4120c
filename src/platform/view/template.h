#pragma once
// A Go-template-like engine with contextual escaping.
//
// Syntax: {{.Field}} {{.A.B}} {{$x := pipeline}} {{$x = pipeline}} {{if}} {{else if}}
// {{else}} {{end}} {{range $i, $v := pipeline}} (with {{else}}, {{break}}, {{continue}})
// {{with}} {{define "name"}} {{template "name" pipeline}} {{block "name" pipeline}},
// pipelines "a | f b", parenthesised pipelines, {{/* comments */}}, trim markers {{- -}}.
// Built-ins: and or not len index slice print printf println eq ne lt le gt ge html js urlquery.
//
// Every value written is escaped for the place it lands in the HTML (see escape.h);
// values marked trusted (Value::html, Value::js, ...) pass unchanged in their context.
// A set is parsed once and then read-only: any number of threads may execute it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/view/value.h"

namespace platform::view {

using Args = std::vector<Value>;
// A template function: any number of arguments, a value or an error that aborts the page.
using Func = std::function<platform::Result<Value>(const Args&)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Template;

class Set {
 public:
  explicit Set(std::string name = "root");
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Registers functions; parse checks every called name against them.
  void addFuncs(const FuncMap& funcs);
  // Parses one file: its {{define}}s join the set, and a non-blank top level is
  // registered under fileName. Errors read "template: <file>:<line>: <what>".
  platform::Result<void> parse(std::string_view fileName, std::string_view text);
  platform::Result<void> parseFile(const std::string& path, std::string_view name);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  const std::string& name() const { return name_; }

  // Runs the named template with data as dot and $, appending to out.
  platform::Result<void> execute(std::string& out, std::string_view name, const Value& data) const;
  platform::Result<std::string> render(std::string_view name, const Value& data) const;

 private:
  friend struct Exec;
  std::string name_;
  FuncMap funcs_;
  std::map<std::string, std::shared_ptr<Template>, std::less<>> templates_;
};

}  // namespace platform::view
