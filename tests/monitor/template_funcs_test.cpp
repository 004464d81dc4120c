/*
 * Registers the monitor template functions, fetches them by name from the function map and
 * compares each result with the engine function it should agree with. The configuration is loaded
 * first, because the expected monitorRef value is built with the item_url_secret set there. The
 * state is reset at both ends so that neither earlier nor later tests share it.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/render.h"
#include "monitor/labels.h"
#include "monitor/monitor_ref.h"
#include "monitor/template_funcs.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using platform::view::Args;
using platform::view::Value;

namespace {
std::string call(const platform::view::FuncMap& m, const char* name, Args args) {
  auto it = m.find(name);
  EXPECT_NE(it, m.end()) << name;
  auto r = it->second(args);
  EXPECT_TRUE(r) << name;
  // A function that returns an error has already failed the check above; the empty string only
  // lets the remaining comparisons run.
  return r ? r->print() : "";
}
}  // namespace

TEST(MonitorTemplateFuncs, PagesGetTheEngineAnswers) {
  core::ResetConfigState();
  testsupport::TempDir dir;
  testsupport::loadTestConfig(dir.path().string(), {{"app", {{"item_url_secret", "tilvar_page-funcs"}}}});
  monitor::RegisterTemplateFuncs();
  auto funcs = core::templateFuncs();

  EXPECT_EQ(call(funcs, "monitorRef", {Value(42)}), *monitor::encodeMonitorRefWithSecret("tilvar_page-funcs", 42));
  EXPECT_EQ(call(funcs, "monitorRef", {Value("42")}), monitor::MonitorRefFromID(42)) << "ids from rows come as text";
  EXPECT_EQ(call(funcs, "formatInterval", {Value(7200)}), monitor::FormatInterval(7200));
  EXPECT_EQ(call(funcs, "stateLabel", {Value(2)}), monitor::StateLabel(2));
  EXPECT_EQ(call(funcs, "stateBadge", {Value(1)}), "success");
  EXPECT_EQ(call(funcs, "errorTypeLabel", {Value("timeout")}), monitor::ErrorTypeLabel("timeout"));
  core::ResetConfigState();
}
