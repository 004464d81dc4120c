/*
 * Runs one blocking HTTP request through libcurl, with the answer going either to memory or to a
 * file that may be continued from an offset. fetch and download each fill an Exchange and hand it
 * to perform, which sets up the curl handle and registers the callbacks. During the transfer the
 * callbacks share that Exchange: header lines decide when the final answer has begun, and body
 * blocks are then stored, dropped or refused. A callback can only abort, so it leaves the reason
 * in the Exchange, and perform turns it into the error text afterwards. Test overrides are the
 * only state shared between requests, guarded by a mutex.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/env/test_switches.h"
#include "platform/http/proxy_env.h"
#include "platform/net/address_guard.h"
#include "platform/text/text.h"

namespace platform::http {

namespace {

using platform::text::TrimASCIISpaceView;

struct Overrides {
  std::string caFile;
  std::vector<std::string> resolve;  // "host:port:address"
};

std::mutex overridesMu;
std::optional<Overrides> overrides;

Overrides readOverrides() {
  Overrides o;
  if (const char* ca = env::testSwitch("TILVAR_TEST_CA_FILE")) o.caFile = ca;
  if (const char* rs = env::testSwitch("TILVAR_TEST_RESOLVE")) {
    std::string_view rest = rs;
    while (!rest.empty()) {
      // "a:1:x, b:2:y" gives two entries; blank items are skipped. Without a comma, substr takes
      // the whole rest and the loop ends.
      auto comma = rest.find(',');
      std::string_view item = TrimASCIISpaceView(rest.substr(0, comma));
      if (!item.empty()) o.resolve.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return o;
}

// Reads the switches on first use and returns a copy, so a reload cannot change the entries under
// a request that is already running.
Overrides currentOverrides() {
  std::lock_guard lk(overridesMu);
  if (!overrides) overrides = readOverrides();
  return *overrides;
}

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodWord(std::string_view m) {
  // "Get", "Post": the way Go's client names a request in its errors.
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Returns an empty string when the URL does not parse, and leaves *port alone when no port is
// found. An https URL without a port gives 443. Brackets come off an IPv6 host: "[::1]" becomes
// "::1".
std::string hostOfURL(const std::string& url, int* port) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* h = nullptr;
  std::string host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
  curl_free(h);
  char* p = nullptr;
  if (port && curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) *port = std::atoi(p);
  curl_free(p);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// The addresses a host name stands for, the test resolution first.
std::vector<net::IPAddr> addressesOf(const std::string& host, int port, const Overrides& ov) {
  // A literal address needs no lookup. Otherwise a matching test entry replaces the real resolver
  // altogether, and a failed lookup gives an empty list.
  if (auto ip = net::IPAddr::parse(host)) return {*ip};
  std::vector<net::IPAddr> out;
  std::string prefix = host + ":" + std::to_string(port) + ":";
  for (const auto& e : ov.resolve)
    if (platform::text::EqualFold(std::string_view(e).substr(0, prefix.size()), prefix))
      if (auto ip = net::IPAddr::parse(e.substr(prefix.size()))) out.push_back(*ip);
  if (!out.empty()) return out;
  if (auto r = net::resolveHostAddrs(host)) return *r;
  return {};
}

// State of a single transfer, used by the curl callbacks through their user pointer. It must
// outlive curl_easy_perform and must not be reused for another request.
struct Exchange {
  const ClientRequest* req = nullptr;
  net::AddressRules rules;
  std::string refused;
  // headers of the current block
  int blockStatus = 0;
  // Emptied at each status line, so after the transfer it holds the headers of the last block
  // only.
  Headers blockHeaders;
  bool headersDone = false;
  // answer in memory
  std::string body;
  bool overCap = false;
  // download
  bool toFile = false;
  std::string path;
  int64_t rangeStart = 0;
  int fd = -1;
  bool discard = false;
  bool rangeIgnored = false;
  bool badRange = false;
  // Length of the file including the part kept from before, whereas received counts only bytes of
  // this transfer.
  int64_t fileSize = 0;
  std::size_t received = 0;  // body bytes of the final answer
  int64_t contentLength = -1;
  std::string fileError;
  const std::function<void(int64_t, int64_t)>* progress = nullptr;
  bool canceled = false;

  // Once seen, a cancellation stays set, so perform still reports it if the caller clears the flag
  // afterwards.
  bool cancelRequested() {
    if (req->cancel && req->cancel->load()) canceled = true;
    return canceled;
  }
};

// curl calls this for each connection it opens, those for redirects included, with the address
// already resolved. Checking here therefore tests the address about to be connected to, not just a
// name. CURL_SOCKET_BAD stops that connection.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(ud);
  if (ex->req->checkAddress && !net::socketAddressAllowed(addr, ex->rules, &ex->refused)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int64_t parseContentRangeStart(std::string_view v) {
  // "bytes 100-199/200"
  v = TrimASCIISpaceView(v);
  if (!v.starts_with("bytes ")) return -1;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return -1;
  int64_t n = 0;
  for (char c : v.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Opens the file once the final answer's headers are in.
bool openTarget(Exchange* ex) {
  int status = ex->blockStatus;
  std::string len = ex->blockHeaders.get("Content-Length");
  if (!len.empty()) ex->contentLength = std::atoll(len.c_str());
  if (status == 206 && ex->rangeStart > 0) {
    // The answer must start exactly at the requested byte, or the file would get a gap or a
    // repeated stretch.
    if (parseContentRangeStart(ex->blockHeaders.get("Content-Range")) != ex->rangeStart) {
      ex->badRange = true;
      return false;
    }
    ex->fd = ::open(ex->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Opened without O_TRUNC to keep the first part. With rangeStart 100 and a file of 150 bytes,
    // the last 50 are cut and writing goes on at 100. The caller must make sure the first
    // rangeStart bytes are already there.
    if (ex->fd < 0 || ::ftruncate(ex->fd, ex->rangeStart) != 0 || ::lseek(ex->fd, ex->rangeStart, SEEK_SET) < 0) {
      ex->fileError = std::strerror(errno);
      return false;
    }
    ex->fileSize = ex->rangeStart;
  } else if (status == 200 || status == 206) {
    // A 200 answer to a range request carries the whole file, so the old content is truncated and
    // the caller is told that its offset was not used.
    ex->rangeIgnored = ex->rangeStart > 0;
    ex->fd = ::open(ex->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ex->fd < 0) {
      ex->fileError = std::strerror(errno);
      return false;
    }
    ex->fileSize = 0;
  } else {
    // An answer such as 404 or 416 leaves the existing file untouched; onBody drops its body.
    ex->discard = true;
  }
  // First report, before any body byte. The length is that of this answer, not of the file:
  // continuing a 200-byte file at 100 reports 100 and 100. It is -1 without a Content-Length.
  if (ex->fd >= 0 && ex->progress && *ex->progress) (*ex->progress)(ex->fileSize, ex->contentLength);
  return true;
}

// curl passes one header line per call. Returning anything but the full size aborts the transfer,
// which is how a failed openTarget stops it.
size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 give 404.
    ex->blockStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    ex->blockHeaders.clear();
    ex->headersDone = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // A 3xx answer counts as final when redirects are off or it has no Location, as with 304.
    // Interim answers below 200 are never final.
    bool redirectFollowed = ex->req->maxRedirects > 0 && ex->blockStatus >= 300 && ex->blockStatus < 400 &&
                            ex->blockHeaders.has("Location");
    if (ex->blockStatus >= 200 && !redirectFollowed) {
      ex->headersDone = true;
      // Testing fd and discard keeps the target from being opened a second time in the same
      // exchange.
      if (ex->toFile && ex->fd < 0 && !ex->discard && !openTarget(ex)) return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    ex->blockHeaders.add(TrimASCIISpaceView(line.substr(0, colon)), TrimASCIISpaceView(line.substr(colon + 1)));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (ex->cancelRequested()) return 0;
  if (!ex->headersDone) return len;  // body of a redirect that is followed
  if (ex->toFile) {
    if (ex->discard) return len;
    // The cap is tested before writing, so a block that would pass it is refused whole: with a cap
    // of 1000 and 990 received, a block of 20 writes nothing. Bytes kept from an earlier download
    // do not count.
    if (ex->req->maxBodyBytes > 0 && ex->received + len > ex->req->maxBodyBytes) {
      ex->overCap = true;
      return 0;
    }
    const char* p = data;
    size_t left = len;
    while (left > 0) {
      // write may take only part of the block, so the loop continues from where it stopped; a
      // signal interruption is simply retried.
      ssize_t w = ::write(ex->fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        ex->fileError = std::strerror(errno);
        return 0;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    ex->received += len;
    ex->fileSize += static_cast<int64_t>(len);
    if (ex->progress && *ex->progress) (*ex->progress)(ex->fileSize, ex->contentLength);
    return len;
  }
  if (ex->req->maxBodyBytes > 0 && ex->body.size() + len > ex->req->maxBodyBytes) {
    // Fills the body exactly to the cap: at 990 of 1000, a block of 20 adds 10 bytes. The body
    // never exceeds the cap, so the subtraction cannot wrap.
    if (ex->req->cutAtCap) ex->body.append(data, ex->req->maxBodyBytes - ex->body.size());
    ex->overCap = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// curl also calls this while no data arrives, so a stalled transfer can be canceled too. Non-zero
// aborts.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->cancelRequested() ? 1 : 0;
}

// Owns a curl list. curl keeps only the pointer, so the list must live until the transfer is over.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

struct Outcome {
  int status = 0;
  Headers headers;
  std::string url;
};

Result<Outcome> perform(Exchange& ex) {
  ensureCurlInit();
  const ClientRequest& req = *ex.req;
  Overrides ov = currentOverrides();
  std::string name = methodWord(req.method.empty() ? "GET" : req.method) + " \"" + req.url + "\"";
  auto failWith = [&](const std::string& cause) { return platform::fail(name + ": " + cause); };

  int port = 0;
  std::string host = hostOfURL(req.url, &port);
  if (req.checkAddress && !req.allowHost.empty() && req.allowPort > 0) {
    std::string allowHost = req.allowHost;
    int allowPort = req.allowPort;
    // A test entry "host:port:connect-host:connect-port" moves the allowed service too.
    std::string prefix = allowHost + ":" + std::to_string(allowPort) + ":";
    for (const auto& e : ov.resolve) {
      if (!platform::text::EqualFold(std::string_view(e).substr(0, prefix.size()), prefix)) continue;
      std::string rest = e.substr(prefix.size());
      auto colon = rest.rfind(':');
      bool connectTo = colon != std::string::npos && (rest.front() == '[' ? rest.find(']') < colon
                                                                           : rest.find(':') == colon);
      if (!connectTo) continue;
      std::string h = rest.substr(0, colon);
      if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      allowHost = h;
      allowPort = std::atoi(rest.c_str() + colon + 1);
      break;
    }
    ex.rules.allowIPs = addressesOf(allowHost, allowPort, ov);
    ex.rules.allowPort = allowPort;
  }

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return failWith("client setup failed");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist headers, resolve;
  for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
  // "bytes=100-" asks for everything from byte 100 to the end.
  if (ex.toFile && ex.rangeStart > 0) headers.add("Range: bytes=" + std::to_string(ex.rangeStart) + "-");
  // A header name with no value removes curl's own Expect header, which could hold back a request
  // body while waiting for a 100 answer.
  headers.add("Expect:");
  Slist connectTo;
  for (const auto& r : ov.resolve) {
    // host:port:address, or host:port:connect-host:connect-port (an IPv6 address holds more colons: brackets)
    std::size_t colons = 0;
    bool bracket = false;
    for (char ch : r) {
      if (ch == '[') bracket = true;
      if (ch == ']') bracket = false;
      if (ch == ':' && !bracket) ++colons;
    }
    if (colons == 3) connectTo.add(r);
    else resolve.add(r);
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.maxRedirects > 0 ? 1L : 0L);
  if (req.maxRedirects > 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
  // Without a timeout the whole transfer has no time limit; the connection phase keeps its 15
  // seconds either way.
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  SetProxyFromEnvironment(c, req.url);
  if (resolve.list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
  if (connectTo.list) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.list);
  if (!ov.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ov.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  // Progress calls are off by default, and onProgress would not run without this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The explicit size lets the body hold NUL bytes. curl does not copy the data, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(c);
  // Closed before any return below, so failed transfers release the descriptor too. A write error
  // may surface only at close; it is kept unless an earlier one is known.
  if (ex.fd >= 0) {
    if (::close(ex.fd) != 0 && ex.fileError.empty()) ex.fileError = std::strerror(errno);
    ex.fd = -1;
  }
  // The recorded reasons come before rc, because an abort from a callback reaches curl as a
  // general write or abort error that would hide the cause.
  if (ex.canceled) return failWith("canceled");
  if (!ex.refused.empty()) return failWith("dial " + ex.refused + ": private or local address not allowed");
  bool cut = ex.overCap && req.cutAtCap && !ex.toFile;
  if (ex.overCap && !cut) return failWith("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes");
  if (!ex.fileError.empty()) return failWith("write " + ex.path + ": " + ex.fileError);
  if (ex.badRange) return failWith("answer does not continue at byte " + std::to_string(ex.rangeStart));
  // Cutting at the cap also ends in CURLE_WRITE_ERROR; for a permitted cut that is a success.
  if (rc != CURLE_OK && !(cut && rc == CURLE_WRITE_ERROR)) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) cause = "timeout: " + cause;
    if (rc == CURLE_TOO_MANY_REDIRECTS) cause = "stopped after " + std::to_string(req.maxRedirects) + " redirects";
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) cause = "redirect or URL with an unsupported scheme: " + cause;
    return failWith(cause);
  }
  Outcome out;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = static_cast<int>(code);
  out.headers = ex.blockHeaders;
  char* eff = nullptr;
  // The string belongs to the curl handle, so it is copied before the handle is cleaned up on
  // return.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) out.url = eff;
  (void)host;
  return out;
}

}  // namespace

Result<ClientResponse> fetch(const ClientRequest& req) {
  Exchange ex;
  ex.req = &req;
  auto o = perform(ex);
  if (!o) return std::unexpected(o.error());
  ClientResponse r;
  r.status = o->status;
  r.headers = std::move(o->headers);
  r.body = std::move(ex.body);
  r.url = std::move(o->url);
  // Past the error check, overCap can only mean a cut the request allowed.
  r.cut = ex.overCap;
  return r;
}

Result<DownloadResult> download(const ClientRequest& req, const std::string& path, int64_t rangeStart,
                                const std::function<void(int64_t, int64_t)>& progress) {
  Exchange ex;
  ex.req = &req;
  ex.toFile = true;
  ex.path = path;
  // A negative offset counts as a fresh download.
  ex.rangeStart = rangeStart > 0 ? rangeStart : 0;
  ex.progress = &progress;
  auto o = perform(ex);
  if (!o) return std::unexpected(o.error());
  DownloadResult r;
  r.status = o->status;
  r.headers = std::move(o->headers);
  r.contentLength = ex.contentLength;
  r.rangeIgnored = ex.rangeIgnored;
  r.fileSize = ex.fileSize;
  if (ex.discard) {
    // The file was left alone: report its size as it stands.
    struct stat st {};
    r.fileSize = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  return r;
}

// Reads the switches again even if they are cached; requests started afterwards see the new
// values.
void reloadClientTestOverrides() {
  std::lock_guard lk(overridesMu);
  overrides = readOverrides();
}

}  // namespace platform::http
