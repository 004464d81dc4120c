#include "monitor/template_funcs.h"

#include "core/render.h"
#include "monitor/labels.h"
#include "monitor/monitor_ref.h"

namespace monitor {

namespace {
using platform::view::Args;
using platform::view::Value;

int64_t intArg(const Args& a) { return a.empty() ? 0 : core::coerceUnix(a[0]); }

platform::view::Func intLabel(std::string (*fn)(std::int64_t)) {
  return [fn](const Args& a) -> platform::Result<Value> { return Value(fn(intArg(a))); };
}
}  // namespace

void RegisterTemplateFuncs() {
  core::RegisterTemplateFunc("formatInterval", intLabel(&FormatInterval));
  core::RegisterTemplateFunc("stateLabel", intLabel(&StateLabel));
  core::RegisterTemplateFunc("stateBadge", intLabel(&StateBadgeClass));
  core::RegisterTemplateFunc("errorTypeLabel", [](const Args& a) -> platform::Result<Value> {
    if (a.empty() || a[0].isNull()) return Value(ErrorTypeLabel(""));
    return Value(ErrorTypeLabel(a[0].print()));
  });
  core::RegisterTemplateFunc("monitorRef", [](const Args& a) -> platform::Result<Value> {
    return Value(MonitorRefFromID(intArg(a)));
  });
}

}  // namespace monitor
