/*
 * Downloads the upgrade package offered by the hub into the program directory in the background
 * and keeps a status record of it. A start claims the single task, asks the hub for the package,
 * deals with one already on disk and hands over to the worker, which resumes the .part file,
 * verifies it and moves it to its final name. Worker, cancel, dismiss and snapshot all meet in one
 * DownloadTask, and the worker sends its cancel flag along with every status change. After a
 * restart the stored record can be taken over again.
 */
#include "hub/ota_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "core/config.h"
#include "hub/download_task.h"
#include "hub/ota_files.h"
#include "hub/ota_package.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/log/log.h"

namespace hub {

using platform::json::OrderedJson;
using CancelFlag = DownloadTask<otaDownloadStatus>::Cancel;

namespace {

constexpr const char* kStatusFile = "cache/ota-download.json";

// A function-local static is built on first use, even with several threads arriving at once, so
// everyone shares the same claim and record.
DownloadTask<otaDownloadStatus>& otaTask() {
  static DownloadTask<otaDownloadStatus> t(kStatusFile);
  return t;
}

// A null task means the change comes from outside the worker, as in CancelOTADownload; endTask is
// set only with the worker's last change.
bool setOTAStatus(const std::function<void(otaDownloadStatus&)>& change, const std::atomic<bool>* task = nullptr,
                  bool endTask = false) {
  return otaTask().update(change, task, endTask);
}

// The fallback lets the caller choose what a failed Stat means: 0 at the start, the previous
// offset before a retry.
int64_t fileSize(const std::string& path, int64_t fallback) {
  auto st = platform::fs::Stat(path);
  return st ? st->size : fallback;
}

std::string osError() { return std::strerror(errno); }

// One attempt from offset; "" on success, else the error text.
std::string otaDownloadOnce(const CancelFlag& cancel, const hubOTAPackage& rec, const std::string& partPath,
                            int64_t offset) {
  using Clock = std::chrono::steady_clock;
  platform::http::ClientRequest q = hubPackageRequest(rec.URL);
  // The request only borrows the flag; the caller's cancel keeps it alive for the whole call.
  q.cancel = cancel.get();

  bool first = true;
  int64_t total = rec.Size, lastSize = 0, windowBytes = 0, speed = 0;
  Clock::time_point lastReport, windowStart;
  // Percent is a whole number capped at 100, and 0 while the total is unknown: 30 of 120 bytes
  // gives 25.
  auto report = [&](int64_t received, int64_t spd) {
    setOTAStatus(
        [&](otaDownloadStatus& s) {
          s.State = "running";
          s.Filename = rec.Filename;
          s.Received = received;
          s.Total = total;
          s.SpeedBPS = spd;
          s.Percent = total < 1 ? 0 : static_cast<int>(std::min<int64_t>(100, received * 100 / total));
        },
        cancel.get());
  };
  auto progress = [&](int64_t size, int64_t contentLength) {
    auto now = Clock::now();
    if (first) {  // the file was just opened: size is the offset on a 206, 0 on a 200
      first = false;
      // An offset was asked for but the body starts at zero, so the earlier bytes are lost and the
      // count goes back to 0.
      if (offset > 0 && size == 0) {
        setOTAStatus(
            [&](otaDownloadStatus& s) {
              s.NoRangeNotice = "源不支持断点续传，将重新下载";
              s.Received = 0;
            },
            cancel.get());
      }
      // On a resumed transfer the content length covers only the rest: 400 bytes on disk plus 600
      // to come gives 1000. On a full one the hub's size wins, and the content length serves only
      // when that size is 0.
      if (contentLength > 0) total = size > 0 ? size + contentLength : (rec.Size != 0 ? rec.Size : contentLength);
      // Counting from the size already on disk keeps resumed bytes out of the speed.
      lastSize = size;
      lastReport = windowStart = now;
      return;
    }
    windowBytes += size - lastSize;
    lastSize = size;
    // Bytes are added up on every call, but the status, which is also written to a file, changes
    // at most every 500 ms.
    if (now - lastReport < std::chrono::milliseconds(500)) return;
    double secs = std::chrono::duration<double>(now - windowStart).count();
    // The speed is renewed once the window spans a second: 3000000 bytes in 1.5 s gives 2000000.
    // Reports in between repeat the last value.
    if (secs >= 1) {
      speed = static_cast<int64_t>(static_cast<double>(windowBytes) / secs);
      windowStart = now;
      windowBytes = 0;
    }
    lastReport = now;
    report(size, speed);
  };
  auto r = platform::http::download(q, partPath, offset, progress);
  if (!r) return r.error().what();
  if (r->status != 200 && r->status != 206) return "下载失败 HTTP " + std::to_string(r->status);
  // This report skips the 500 ms limit; without it a quick transfer would end with its last bytes
  // unreported.
  report(r->fileSize, 0);
  return "";
}

// An empty digest means the file could not be read, so it is tested before ok; otherwise a missing
// file would be reported as a mismatch. The move comes last, so a file that fails the check never
// gets the final name.
std::string verifyAndFinalize(const std::string& partPath, const std::string& finalPath, const std::string& sha) {
  auto [ok, digest] = verifyOTAFileSHA256(partPath, sha);
  if (digest.empty()) return "找不到未完成文件";
  if (!ok) return "SHA256 校验失败";
  if (auto rep = otaReplaceFile(partPath, finalPath); !rep) return "落盘失败: " + rep.error();
  return "";
}

void runOTADownload(const CancelFlag& cancel, const std::string& dir, const hubOTAPackage& rec, bool debug) {
  std::string partPath = dir + "/" + rec.Filename + ".part";
  std::string finalPath = dir + "/" + rec.Filename;
  auto change = [&](const std::function<void(otaDownloadStatus&)>& fn) { setOTAStatus(fn, cancel.get()); };
  auto finish = [&](const std::function<void(otaDownloadStatus&)>& fn) { setOTAStatus(fn, cancel.get(), true); };
  int64_t offset = fileSize(partPath, 0);
  // A .part file of full size needs no request and goes straight to verification. With an unknown
  // size (0) the hub is always asked.
  if (rec.Size >= 1 && offset >= rec.Size) {
    change([&](otaDownloadStatus& s) {
      s.State = "running";
      s.Received = offset;
      s.Total = rec.Size;
      s.Percent = 100;
      s.SpeedBPS = 0;
      s.Error.clear();
      s.NoRangeNotice.clear();
    });
  } else {
    for (int failures = 0;;) {
      if (cancel->load()) return;
      std::string err = otaDownloadOnce(cancel, rec, partPath, offset);
      if (err.empty()) break;
      // A cancelled transfer also comes back as an error, and must not count as a failure or end
      // in state "error".
      if (cancel->load()) return;
      // The connection may fail after the last byte has arrived; the file is then whole and the
      // digest decides.
      if (rec.Size >= 1 && fileSize(partPath, 0) >= rec.Size) {
        if (debug) platform::log::printf("[ota] part complete after err ({}), finalize", err);
        break;
      }
      // Failures one to four pause and try again from the size now on disk; the fifth ends the
      // task with the last error text.
      if (++failures >= 5) {
        finish([&](otaDownloadStatus& s) {
          s.State = "error";
          s.Error = err;
        });
        return;
      }
      if (debug) platform::log::printf("[ota] download retry {}: {}", failures, err);
      if (!otaTask().pause(cancel, downloadRetryPause(failures))) return;
      offset = fileSize(partPath, offset);
    }
  }
  // Last look at the flag: verification and the move are not interrupted once begun.
  if (cancel->load()) return;
  std::string err = verifyAndFinalize(partPath, finalPath, rec.SHA256);
  if (!err.empty()) {
    finish([&](otaDownloadStatus& s) {
      s.State = "error";
      s.Error = err;
    });
    return;
  }
  int64_t finalSize = fileSize(finalPath, 0);
  finish([&](otaDownloadStatus& s) {
    s.State = "done";
    s.Filename = rec.Filename;
    s.Percent = 100;
    // With no size from hub or server, the finished file supplies the total, so received and total
    // agree.
    if (s.Total < 1) s.Total = finalSize;
    s.Received = s.Total;
    s.SpeedBPS = 0;
    s.Error.clear();
    s.NoRangeNotice.clear();
  });
}

// The name of a complete package of this name or version in dir, or "".
std::string otaFindExistingCompleteZip(const std::string& dir, const std::string& name) {
  std::string base = filepathBaseSafe(name);
  if (!base.empty()) {
    auto st = platform::fs::Stat(dir + "/" + base);
    if (st && !st->is_dir && st->size > 0) return base;
  }
  // Both endings are stripped for the version, so a name ending in .zip.part still finds its
  // finished .zip. A directory that cannot be listed counts as holding none.
  std::string version = parseOTAVersionFromName(base);
  auto list = scanOTAFiles(dir);
  if (!list) return "";
  for (const auto& e : *list) {
    if (e.is_partial) continue;
    if (e.filename == base || (!version.empty() && e.version == version)) return e.filename;
  }
  return "";
}

// The .part files go too, so an overwrite starts from byte 0. name and found are often the same;
// the second unlink then meets ENOENT, which counts as done.
std::string otaRemoveForOverwrite(const std::string& dir, const std::string& name, const std::string& found) {
  for (const std::string& n : {name, name + ".part", found, found + ".part"}) {
    if (n.empty() || n == ".part") continue;
    auto path = otaSafeJoin(dir, n);
    if (!path) continue;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return "remove " + *path + ": " + osError();
  }
  return "";
}

OTAStartError refusal(std::string message) {
  OTAStartError e;
  e.message = std::move(message);
  return e;
}

}  // namespace

OrderedJson otaDownloadStatus::toJson() const {
  OrderedJson j = progressJson();
  if (!NoRangeNotice.empty()) j["no_range_notice"] = NoRangeNotice;
  return j;
}

// Up to eight renames are tried, with waits of 80, 160 and so on to 560 ms, 2240 ms in all. If
// they fail, the content is copied; a copy that breaks off while writing is deleted and src is
// kept.
std::expected<void, std::string> otaReplaceFile(const std::string& src, const std::string& dst) {
  ::unlink(dst.c_str());
  std::string renameErr;
  for (int n = 1; n <= 8; ++n) {
    if (n > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80 * (n - 1)));
      ::unlink(dst.c_str());
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return {};
    renameErr = "rename " + src + " " + dst + ": " + osError();
    if (errno == EXDEV) break;  // another file system: no retry can help, copy
  }
  FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return std::unexpected(renameErr);
  FILE* out = std::fopen(dst.c_str(), "wb");
  if (!out) {
    std::string e = renameErr + "; copy fallback open: " + osError();
    std::fclose(in);
    return std::unexpected(e);
  }
  ::fchmod(fileno(out), 0644);
  char buf[32768];
  std::string err;
  while (err.empty()) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) err = "write " + dst + ": " + osError();
    // A short read is either the end of the file or an error, and only ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(in)) err = "read " + src + ": " + osError();
      break;
    }
  }
  // fsync covers only what the kernel already has, so the stdio buffer must be flushed first.
  if (err.empty() && (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0)) err = "sync " + dst + ": " + osError();
  if (std::fclose(out) != 0 && err.empty()) err = "close " + dst + ": " + osError();
  if (!err.empty()) {
    std::fclose(in);
    ::unlink(dst.c_str());
    return std::unexpected(err);
  }
  if (std::fclose(in) != 0) return std::unexpected("close " + src + ": " + osError());
  // dst is complete by now, so a src that cannot be removed is only logged.
  if (::unlink(src.c_str()) != 0) platform::log::printf("[ota] copy fallback left part file: {}", osError());
  return {};
}

std::expected<void, OTAStartError> StartOTADownload(bool debug, bool overwrite) {
  auto& t = otaTask();
  // The claim precedes the slow hub query, so two starts cannot both get through. Until begin,
  // each refusal has to go through refuse, or the claim would stay and block later starts.
  if (!t.claim()) return std::unexpected(refusal("已有下载任务进行中"));
  auto refuse = [&](OTAStartError e) -> std::expected<void, OTAStartError> {
    t.release();
    return std::unexpected(std::move(e));
  };
  if (!debug) {
    auto cfg = core::GetConfig();
    debug = cfg && cfg->app.debug;
  }
  auto rec = fetchHubOTAPackage(debug);
  if (!rec) return refuse(refusal(rec.error().what()));
  std::string dir = otaProgramRoot();
  if (!otaAllowedBasename(rec->Filename) && !otaAllowedBasename(rec->Filename + ".part"))
    return refuse(refusal("文件名校验失败"));
  std::string found = otaFindExistingCompleteZip(dir, rec->Filename);
  if (!found.empty()) {
    // The refusal carries the name and version found, so the caller can ask and start again with
    // overwrite set.
    if (!overwrite) {
      OTAStartError e;
      e.exists = true;
      e.filename = found;
      e.version = parseOTAVersionFromName(found);
      return refuse(e);
    }
    if (auto err = otaRemoveForOverwrite(dir, rec->Filename, found); !err.empty())
      return refuse(refusal("无法删除旧升级包：" + err));
  }
  auto cancel = t.begin([&](otaDownloadStatus& s) {
    s.State = "running";
    s.Filename = rec->Filename;
    s.Received = 0;
    s.Total = rec->Size;
    s.Percent = 0;
    s.SpeedBPS = 0;
    s.Error.clear();
    s.NoRangeNotice.clear();
  });
  // The worker outlives this call, so the lambda holds its own copies of flag, directory and
  // record.
  auto started = t.run(cancel, "[ota] download task",
                       [cancel, dir, rec = *rec, debug] { runOTADownload(cancel, dir, rec, debug); });
  if (!started) return std::unexpected(refusal(started.error().what()));
  return {};
}

void CancelOTADownload() {
  otaTask().cancel();
  setOTAStatus([](otaDownloadStatus& st) {
    // A cancel that arrives after "done" or "error" leaves that result standing.
    if (st.State == "running") {
      st.State = "paused";
      st.Error = "已取消";
    }
  });
}

void DismissOTADownloadStatus() { otaTask().dismiss(); }

otaDownloadStatus otaStatusSnapshot() { return otaTask().snapshot(); }

void loadPersistedOTAStatus() {
  auto text = platform::fs::ReadFile(kStatusFile);
  if (!text) return;
  auto doc = platform::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  otaDownloadStatus st;
  platform::json::Fields f(*doc, "otaDownloadStatus");
  f.get("state", st.State)
      .get("filename", st.Filename)
      .get("received", st.Received)
      .get("total", st.Total)
      .get("percent", st.Percent)
      .get("speed_bps", st.SpeedBPS)
      .get("error", st.Error)
      .get("updated_at", st.UpdatedAt)
      .get("no_range_notice", st.NoRangeNotice);
  // One unreadable field discards the whole stored record rather than adopting half of it.
  if (!f.result()) return;
  // The worker ended with its process, so a restored "running" would never move on.
  if (st.State == "running") {
    st.State = "paused";
    st.Error = "进程重启后请继续下载";
  }
  otaTask().adopt(st);
}

}  // namespace hub
