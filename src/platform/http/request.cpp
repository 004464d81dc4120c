/*
 * Splits a request target into host, path and query, and parses query and form data on demand,
 * keeping the results in the request. The form accessors all pass through parseForm, which first
 * handles the url-encoded body and the query and then hands a multipart body to
 * parseMultipartForm. That function's values come back through addMultipartValues into the same
 * two sets.
 */
#include "platform/http/request.h"

#include "platform/http/headers.h"
#include "platform/http/multipart.h"

namespace platform::http {

// The order matters: setTarget reads method, and host is set after it so that "localhost" replaces
// the authority of an absolute target.
Request Request::make(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  r.setTarget(target);
  r.host = "localhost";
  r.remoteAddr = "127.0.0.1:1234";
  return r;
}

bool Request::setTarget(std::string_view t) {
  target.assign(t);
  // The cached query belongs to the old target.
  query_.reset();
  std::string_view p = t;
  // absolute-form: scheme://authority/path
  if (auto sch = p.find("://"); sch != std::string_view::npos && !p.starts_with("/")) {
    auto rest = p.substr(sch + 3);
    auto slash = rest.find_first_of("/?");
    host.assign(rest.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto q = p.find('?');
  rawPath.assign(p.substr(0, q));
  rawQuery.assign(q == std::string_view::npos ? std::string_view{} : p.substr(q + 1));
  if (auto hash = rawQuery.find('#'); hash != std::string::npos) rawQuery.resize(hash);
  if (rawPath.empty() && method != "OPTIONS") rawPath = "/";
  auto d = pathUnescape(rawPath);
  if (!d) {
    // On a bad escape path holds the escaped text, so it is still usable by a caller that ignores
    // the result.
    path = rawPath;
    return false;
  }
  path = std::move(*d);
  return true;
}

const Values& Request::query() const {
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

namespace {
// Leading blanks as parseMediaType allows them: a type the guards accept must also be read.
bool isMultipart(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string ct = r.header.get("Content-Type");
  std::size_t at = ct.find_first_not_of(" \t");
  return at != std::string::npos && ct.size() - at >= 10 && equalFold(ct.substr(at, 10), "multipart/");
}
}  // namespace

Result<void> Request::parseForm() {
  // This pass runs once and sets both form_ and postForm_ even when parsing fails; form() and
  // postForm() rely on that when they dereference them.
  if (!form_) {
    Values post;
    std::optional<Error> err;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      std::string ct = header.get("Content-Type");
      auto semi = ct.find(';');
      std::string mt = ct.substr(0, semi);
      while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.pop_back();
      while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.erase(0, 1);
      if (equalFold(mt, "application/x-www-form-urlencoded")) {
        if (!parseQuery(body, post)) err = Error("invalid form body");
      }
    }
    // Body values go in ahead of the query's: body "a=1" with query "a=2" gives a = 1, 2. The
    // query is read even after a body error, but the first error is the one kept.
    Values all = post;
    Values q;
    if (!parseQuery(rawQuery, q) && !err) err = Error("invalid URL query");
    for (const auto& [k, vs] : q.all())
      for (const auto& v : vs) all.add(k, v);
    postForm_ = std::move(post);
    form_ = std::move(all);
    formErr_ = err;
  }
  // A multipart body that does not parse is an error too, not an empty form.
  if (!multipartTried_ && !multipartForm && isMultipart(*this)) {
    // Set before the call, so that a form() reached from inside it does not start the parse again,
    // and a failed body is not tried twice.
    multipartTried_ = true;
    if (auto m = parseMultipartForm(*this); !m && !formErr_) formErr_ = m.error();
  }
  if (formErr_) return std::unexpected(*formErr_);
  return {};
}

const Values& Request::form() {
  (void)parseForm();
  return *form_;
}

const Values& Request::postForm() {
  form();
  return *postForm_;
}

void Request::addMultipartValues(const Values& v) {
  // The two sets must exist before anything is appended, which is not yet so when
  // parseMultipartForm is called before any form access.
  if (!form_) (void)parseForm();
  for (const auto& [k, vs] : v.all())
    for (const auto& x : vs) {
      form_->add(k, x);
      postForm_->add(k, x);
    }
}

std::string Request::formValue(std::string_view key) { return form().get(key); }

std::string Request::postFormValue(std::string_view key) { return postForm().get(key); }

std::vector<Cookie> Request::cookies() const { return readCookies(header); }

std::optional<Cookie> Request::cookie(std::string_view name) const {
  for (auto& c : readCookies(header))
    if (c.name == name) return c;
  return std::nullopt;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  // An unknown name and an empty value look the same to the caller.
  return it == pathValues_.end() ? std::string{} : it->second;
}

void Request::setPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }

}  // namespace platform::http
