#pragma once
// The language folder as last read: its entries, which of them hold a .json file at some depth
// and each one's flag icon. Pages ask for these several times per render; the folders are read
// again only when one they depend on has changed (an entry added, removed or renamed), so a
// pack copied in while the server runs is still seen at the next call.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/stamp.h"

namespace core {

struct LanguageFolderEntry {
  // The entry first, then every folder below it the .json search entered.
  std::vector<std::pair<std::string, platform::fs::Stamp>> watched;
  bool hasJSON = false;
  std::string flagURL;
  bool flagCached = false;  // false when a candidate icon is a symbolic link: looked up on each call
};

struct LanguageFolderView {
  std::string base;
  platform::fs::Stamp baseStamp;
  bool opened = false;    // the folder could be listed
  bool complete = false;  // ... to the end; otherwise lookups below it go to the disk
  bool settled = false;   // no stamp too recent to prove later changes
  // Folder entries (not following links), trimmed and lower-cased, in listing order.
  std::vector<std::string> folderCodes;
  // Every entry by its exact name.
  std::map<std::string, LanguageFolderEntry, std::less<>> entries;

  // localeDirHasJSON of a plain folder name.
  bool hasJSON(std::string_view name) const;
  // Still what the disk holds: every stamp unchanged.
  bool current() const;
};

// The view of base, read again when it is no longer current.
std::shared_ptr<const LanguageFolderView> languageFolderView(const std::string& base);
// Forgets the view (the language folder moved).
void resetLanguageFolderView();

// The walk behind LanguageFolderEntry::hasJSON, for names that are not plain folder names.
bool folderHoldsJSON(const std::string& dir);
// The flag icon lookup on disk: language/<c>/<stem>.svg, <c>.svg, else the first .svg by name.
std::string flagIconURLOnDisk(const std::string& base, const std::string& c);

}  // namespace core
