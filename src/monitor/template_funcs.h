#pragma once
// The page functions whose answers belong to the monitoring engine
// (monitorRef, formatInterval, stateLabel, stateBadge, errorTypeLabel).

namespace monitor {

// Registers them with the page renderer; call before the templates load.
void RegisterTemplateFuncs();

}  // namespace monitor
