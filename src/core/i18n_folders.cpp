/*
 * Keeps one shared snapshot of the language folder in memory and uses file stamps to decide
 * whether it still matches the disk. languageFolderView hands out the stored snapshot while its
 * base is the one asked for and no stamp has moved; otherwise readView lists the folder again,
 * walks each entry for a .json file and looks up its icon. A snapshot is not changed after it has
 * been stored, so a caller may go on using its shared_ptr after another thread has replaced it.
 */
#include "core/i18n_folders.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "platform/text/text.h"

namespace core {

namespace stdfs = std::filesystem;
using platform::fs::Stamp;
using platform::fs::StampOf;

namespace {

// Guards the pointer g_view, not the view behind it, which is const. No disk access happens while
// it is held.
std::shared_mutex g_mu;
std::shared_ptr<const LanguageFolderView> g_view;

bool hasExt(const stdfs::path& p, std::string_view ext) {
  return platform::text::ToLowerASCII(p.extension().string()) == ext;
}

// Stops at the first non-folder .json entry; any walk error counts as none. Every folder met
// is stamped before the walk enters it, so a later change below it is noticed.
bool walkForJSON(const stdfs::path& dir, std::vector<std::pair<std::string, Stamp>>* watched) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    // The type is read without following links, so a link to a folder is not entered or stamped
    // here, while a link whose name ends in .json counts as a hit.
    auto st = it->symlink_status(ec);
    if (ec) return false;
    if (st.type() == stdfs::file_type::directory) {
      if (watched) watched->emplace_back(it->path().string(), StampOf(it->path().string()));
      continue;
    }
    // Folders after the hit stay unstamped. That is enough, because removing or renaming the hit
    // changes its own folder, which was stamped before it was entered.
    if (hasExt(it->path(), ".json")) return true;
  }
  return false;
}

bool isFile(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::status(p, ec);
  return !ec && stdfs::exists(st) && !stdfs::is_directory(st);
}

bool isLink(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(p, ec));
}

// The lower-cased part after the last dash: "zh-CN" gives "cn", "zh-Hant-TW" gives "tw". A code
// without a dash, or with nothing after it, gives "" and has no stem icon.
std::string flagStem(const std::string& c) {
  auto dash = c.rfind('-');
  if (dash == std::string::npos) return "";
  return platform::text::ToLower(platform::text::TrimSpace(std::string_view(c).substr(dash + 1)));
}

LanguageFolderEntry readEntry(const std::string& base, const std::string& name) {
  LanguageFolderEntry e;
  stdfs::path dir = stdfs::path(base) / name;
  // Stamped before the walk and the icon lookup, so a change made while they run shows up later as
  // a different stamp instead of being missed.
  e.watched.emplace_back(dir.string(), StampOf(dir.string()));
  e.hasJSON = walkForJSON(dir, &e.watched);
  // The icon depends on the names in the folder, which its stamp covers, unless a candidate
  // is a link whose target may change on its own.
  std::string stem = flagStem(name);
  e.flagCached = !(!stem.empty() && isLink(dir / (stem + ".svg"))) && !isLink(dir / (name + ".svg"));
  e.flagURL = flagIconURLOnDisk(base, name);
  return e;
}

std::shared_ptr<const LanguageFolderView> readView(const std::string& base) {
  auto v = std::make_shared<LanguageFolderView>();
  // The clock is read before the first stamp is taken, and StampSettled weighs each stamp against
  // this moment. One stamp that is too recent leaves the whole view unsettled, and current() then
  // turns it down at the next call.
  std::int64_t readAt = platform::fs::NowNanos();
  v->base = base;
  v->baseStamp = StampOf(base);
  std::error_code ec;
  stdfs::directory_iterator it(base, ec), end;
  if (!ec) {
    v->opened = v->complete = true;
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
      if (ec) {
        v->complete = false;
        break;
      }
      std::string name = it->path().filename().string();
      // Files and links are kept too, because entries covers every name in the folder; only real
      // folders go into folderCodes.
      names.push_back(name);
      auto st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (st.type() == stdfs::file_type::directory)
        v->folderCodes.push_back(platform::text::ToLower(platform::text::TrimSpace(name)));
    }
    for (const auto& name : names) v->entries.emplace(name, readEntry(base, name));
  }
  bool settled = v->complete && platform::fs::StampSettled(v->baseStamp, readAt);
  for (const auto& [name, e] : v->entries)
    for (const auto& [path, stamp] : e.watched) settled = settled && platform::fs::StampSettled(stamp, readAt);
  v->settled = settled;
  return v;
}

}  // namespace

bool LanguageFolderView::hasJSON(std::string_view name) const {
  auto it = entries.find(name);
  return it != entries.end() && it->second.hasJSON;
}

// Takes a new stamp of the base and of each watched folder but lists nothing, which makes it much
// cheaper than readView. A watched folder added by hand to an entry must carry a stamp taken
// before its contents were read.
bool LanguageFolderView::current() const {
  if (!settled || StampOf(base) != baseStamp) return false;
  for (const auto& [name, e] : entries)
    for (const auto& [path, stamp] : e.watched)
      if (StampOf(path) != stamp) return false;
  return true;
}

std::shared_ptr<const LanguageFolderView> languageFolderView(const std::string& base) {
  std::shared_ptr<const LanguageFolderView> v;
  {
    std::shared_lock lk(g_mu);
    v = g_view;
  }
  // Checked on the local copy, outside the lock. Two threads may both find the view stale and read
  // the folder; each returns its own result and the last one stored stays. Comparing base also
  // rejects a view of a former folder that was stored after a reset.
  if (v && v->base == base && v->current()) return v;
  v = readView(base);
  std::unique_lock lk(g_mu);
  g_view = v;
  return v;
}

void resetLanguageFolderView() {
  std::unique_lock lk(g_mu);
  g_view.reset();
}

bool folderHoldsJSON(const std::string& dir) { return walkForJSON(dir, nullptr); }

std::string flagIconURLOnDisk(const std::string& base, const std::string& c) {
  stdfs::path dir = stdfs::path(base) / c;
  if (std::string stem = flagStem(c); !stem.empty() && isFile(dir / (stem + ".svg")))
    return "/language/" + c + "/" + stem + ".svg";
  if (isFile(dir / (c + ".svg"))) return "/language/" + c + "/" + c + ".svg";
  std::error_code ec;
  std::vector<std::string> svgs;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec || st.type() == stdfs::file_type::directory) continue;
    if (hasExt(it->path(), ".svg")) svgs.push_back(it->path().filename().string());
  }
  if (svgs.empty()) return "";
  // Directory order is unspecified, so sorting keeps the choice the same from call to call: with
  // b.svg and a.svg present, a.svg is taken.
  std::sort(svgs.begin(), svgs.end());
  return "/language/" + c + "/" + svgs.front();
}

}  // namespace core
