/*
 * Runs the geolocation service against small xdb files in a temporary directory: lookups in both
 * families, failed construction, and closing while lookups run. Files writes the data, service()
 * builds a service from it, and a lookup borrows a searcher from its family's pool unless the
 * whole file is held in memory. The pool tests keep searchers on loan on purpose, so that
 * borrowers and closers really have to wait. Descriptors left open show up as a difference between
 * two calls of openFileCount.
 */
#include "ipgeo/ip2region.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ipgeo/xdb_fixture.h"
#include "support/temp_dir.h"

using namespace ipgeo;
using testsupport::TempDir;

namespace {

// The count includes the entries . and .. and the descriptor opendir itself holds, so the absolute
// value means little. Those extras are the same in each call and cancel out when two counts are
// compared.
int openFileCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A success becomes a text that no test expects, so a lookup that should have failed shows up as a
// mismatch.
std::string errorOf(const Result<std::string>& r) { return r ? "<no error>" : r.error().message; }

struct Files {
  TempDir dir;
  // dir has to be declared before the paths: members are initialized in declaration order and
  // these initializers call dir.path().
  std::string v4 = (dir.path() / "v4.xdb").string();
  std::string v6 = (dir.path() / "v6.xdb").string();
  Files() {
    testsupport::writeXdb(v4, ipgeotest::v4Spec());
    testsupport::writeXdb(v6, ipgeotest::v6Spec());
  }
};

std::unique_ptr<Ip2Region> service(const Files& f, int policy, int searchers = kServiceSearchers) {
  auto c4 = NewV4Config(policy, f.v4, searchers);
  auto c6 = NewV6Config(policy, f.v6, searchers);
  EXPECT_TRUE(c4 && c6);
  // Both configs are locals that die when this function returns, so the service must not rely on
  // these pointers after construction.
  auto s = Ip2Region::NewIp2Region(&*c4, &*c6);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return std::move(*s);
}

}  // namespace

TEST(Ip2Region, RoutesTextAndBytesToTheirFamilyWithPoolsAndWholeFileSearchers) {
  Files f;
  for (int policy : {kNoCache, kVIndexCache, kBufferCache}) {
    SCOPED_TRACE(policy);
    auto s = service(f, policy, 2);
    // Whole-file searchers need no pool, so v4Pool() is null under kBufferCache and set under the
    // other two policies.
    EXPECT_EQ(s->v4Pool() == nullptr, policy == kBufferCache);
    EXPECT_EQ(*s->Search("1.0.0.1"), "中国|广东省|深圳市|电信|CN");
    EXPECT_EQ(*s->Search("::ffff:8.8.8.8"), "美国|0|0|谷歌|US");  // mapped text goes to IPv4
    EXPECT_EQ(*s->Search("2400:3200::5"), "中国|浙江省|杭州市|阿里云|CN");
    const uint8_t v4[] = {1, 0, 1, 1};
    EXPECT_EQ(*s->Search(std::span<const uint8_t>(v4)), "中国|北京|北京市|联通|CN");
    // The span covers three of the four bytes. A length that fits neither family is an error, not
    // an empty answer.
    EXPECT_EQ(errorOf(s->Search(std::span<const uint8_t>(v4, 3))), "invalid byte ip address with len=3");
    EXPECT_EQ(errorOf(s->Search("1.2.3")), "parse ip 1.2.3: invalid ip address: 1.2.3");
  }
}

TEST(Ip2Region, FamiliesOffAnswerEmpty) {
  Files f;
  auto none = Ip2Region::NewIp2RegionWithPath("", "");
  ASSERT_TRUE(none.has_value());
  // An empty path switches a family off, and its lookups then succeed with empty text, just as for
  // an address without a region.
  EXPECT_EQ(*(*none)->Search("1.0.0.1"), "");
  EXPECT_EQ(*(*none)->Search("2400:3200::5"), "");
  // The text is parsed even when both families are off, so malformed input is still an error.
  EXPECT_EQ(errorOf((*none)->Search("x")), "parse ip x: invalid ip address: x");

  auto v6only = Ip2Region::NewIp2RegionWithPath("", f.v6);
  ASSERT_TRUE(v6only.has_value());
  EXPECT_EQ(*(*v6only)->Search("1.0.0.1"), "");
  EXPECT_EQ(*(*v6only)->Search("2400:3200::5"), "中国|浙江省|杭州市|阿里云|CN");
  (*v6only)->Close();
}

TEST(Ip2Region, ConstructionErrors) {
  Files f;
  // the count is checked before the file is opened
  EXPECT_EQ(NewV4Config(kVIndexCache, "/nonexistent/v4.xdb", 0).error().message, "searchers=0, > 0 expected");
  // With a count of 1 the same path passes that check and fails at opening instead.
  EXPECT_EQ(NewV4Config(kVIndexCache, "/nonexistent/v4.xdb", 1).error().message,
            "open /nonexistent/v4.xdb: no such file or directory");

  // Both files are of the wrong family here. The error names v4, which shows that the v4 config is
  // built first.
  auto swapped = Ip2Region::NewIp2RegionWithPath(f.v6, f.v4);
  ASSERT_FALSE(swapped.has_value());
  const std::string cause = "ip verison not match: xdb file " + f.v6 + " with ip version=IPv6, as IPv4 expected";
  EXPECT_EQ(swapped.error().message, "failed to create v4 config: " + cause);
  // The outer message already contains the cause's text, and the cause is also kept as an error of
  // its own.
  ASSERT_TRUE(swapped.error().cause);
  EXPECT_EQ(swapped.error().cause->message, cause);

  // The first path is right this time, so construction gets past the v4 config and stops at v6.
  auto badV6 = Ip2Region::NewIp2RegionWithPath(f.v4, f.v4);
  ASSERT_FALSE(badV6.has_value());
  EXPECT_EQ(badV6.error().message, "failed to create v6 config: ip verison not match: xdb file " + f.v4 +
                                       " with ip version=IPv4, as IPv6 expected");
}

TEST(SearcherPool, ABorrowerWaitsForAReturnedSearcherAndWakesEmptyWhenClosing) {
  Files f;
  auto s = service(f, kVIndexCache);
  SearcherPool& pool = *s->v4Pool();
  std::vector<std::unique_ptr<Searcher>> lent;
  for (int i = 0; i < kServiceSearchers; ++i) lent.push_back(pool.BorrowSearcher());
  EXPECT_EQ(pool.LoanCount(), kServiceSearchers);

  // None is idle: the 21st borrower can only get the one given back afterwards.
  auto waiter = std::async(std::launch::async, [&] { return pool.BorrowSearcher(); });
  while (pool.WaitingCount() < 1) std::this_thread::yield();  // really blocked before the return
  // Take the raw pointer before the move, which leaves the unique_ptr null.
  Searcher* returned = lent.back().get();
  pool.ReturnSearcher(std::move(lent.back()));
  // Drop the emptied slot, or the final loop would hand a null searcher to the pool.
  lent.pop_back();
  auto got = waiter.get();
  EXPECT_EQ(got.get(), returned);
  // Keeping it on loan leaves the pool with nothing idle again, so the lookup below has to wait
  // too.
  lent.push_back(std::move(got));

  // A lookup waiting when closing starts answers empty text without error.
  auto lookup = std::async(std::launch::async, [&] { return s->Search("1.0.0.1"); });
  while (pool.WaitingCount() < 1) std::this_thread::yield();
  pool.CloseTimeout(std::chrono::milliseconds(20));  // nothing idle: returns after one wait
  auto r = lookup.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(*s->Search("1.0.0.1"), "");  // closed: no wait at all
  EXPECT_EQ(pool.BorrowSearcher(), nullptr);

  // Returns are still accepted after the close, and they bring the loan count down to 0.
  for (auto& l : lent) pool.ReturnSearcher(std::move(l));
  EXPECT_EQ(pool.LoanCount(), 0);
  s->v6Pool()->CloseTimeout(std::chrono::hours(1));
}

TEST(SearcherPool, CloseTimeoutClosesIdleSearchersAndLeavesLentOnesToTheirReturn) {
  Files f;
  const int baseline = openFileCount();
  {
    // nothing lent: returns once the idle searchers are closed, however long the allowed wait
    auto s = service(f, kVIndexCache);
    // Each pooled searcher holds one descriptor, and there is one pool per family, hence twice
    // kServiceSearchers.
    EXPECT_EQ(openFileCount(), baseline + 2 * kServiceSearchers);
    s->CloseTimeout(std::chrono::hours(1));
    EXPECT_EQ(openFileCount(), baseline);
  }
  {
    auto s = service(f, kNoCache);
    auto lent = s->v4Pool()->BorrowSearcher();
    const auto d = std::chrono::milliseconds(50);
    auto t0 = std::chrono::steady_clock::now();
    s->v4Pool()->CloseTimeout(d);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, d);  // waited d for the lent one, then gave up
    EXPECT_TRUE(lent->isOpen());
    EXPECT_EQ(*lent->Search("1.0.0.1"), "中国|广东省|深圳市|电信|CN");  // its lookup finishes normally
    s->v4Pool()->ReturnSearcher(std::move(lent));
    EXPECT_EQ(s->v4Pool()->LoanCount(), 0);
    s->v6Pool()->CloseTimeout(std::chrono::hours(1));
    EXPECT_EQ(openFileCount(), baseline);
  }
  {
    // however long the allowed wait, the close ends when the last lent searcher comes back
    auto s = service(f, kNoCache);
    // Both IPv4 searchers stay out while the other IPv4 ones are closed. What remains open is
    // these 2 plus the untouched IPv6 pool.
    auto first = s->v4Pool()->BorrowSearcher(), second = s->v4Pool()->BorrowSearcher();
    auto closing = std::async(std::launch::async, [&] { s->v4Pool()->CloseTimeout(std::chrono::hours(1)); });
    // The idle ones are closed under the pool's lock, so once they are the closer waits.
    while (openFileCount() > baseline + 2 + kServiceSearchers) std::this_thread::yield();
    s->v4Pool()->ReturnSearcher(std::move(first));
    EXPECT_EQ(openFileCount(), baseline + 1 + kServiceSearchers);  // closed by its returner
    s->v4Pool()->ReturnSearcher(std::move(second));
    // This returns only because the second searcher came back; otherwise the test would hang for
    // the hour allowed.
    closing.get();
    EXPECT_EQ(s->v4Pool()->LoanCount(), 0);
    s->v6Pool()->CloseTimeout(std::chrono::hours(1));
    EXPECT_EQ(openFileCount(), baseline);
  }
}

// Also built alone with -fsanitize=thread (scripts/tsan_ipgeo.sh).
TEST(Ip2Region, SixteenThreadsLookingUpWhileTheServiceClosesNeitherFailNorHang) {
  Files f;
  const int baseline = openFileCount();
  {
    auto s = service(f, kVIndexCache);
    const char* addrs[][2] = {
        {"1.0.0.1", "中国|广东省|深圳市|电信|CN"},
        {"1.1.200.3", "美国|0|0|0|US"},
        {"2400:3200::5", "中国|浙江省|杭州市|阿里云|CN"},
        {"2001:db8::77", "文档|0|0|0|0"},
        {"1.2.12.3", ipgeotest::kLongRegion.c_str()},
    };
    // The workers only count, and the expectations are checked on the main thread after the join.
    std::atomic<int> lookups{0}, failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        // Starting at t spreads the threads over the five addresses, so both pools are in use at
        // once.
        for (int i = t; !stop.load(); ++i) {
          auto& a = addrs[i % 5];
          auto r = s->Search(a[0]);
          // Empty text counts as success because a lookup may meet the closing pool. An error or
          // another region is a failure.
          if (!r || (*r != a[1] && !r->empty())) failures++;
          lookups++;
        }
      });
    }
    while (lookups.load() < 2000) std::this_thread::yield();
    // The workers are still looking up addresses here, so the close overlaps with borrowing and
    // returning.
    s->CloseTimeout(std::chrono::milliseconds(200));
    // after the close every family answers empty text at once
    const int after = lookups.load();
    while (lookups.load() < after + 200) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(*s->Search("1.0.0.1"), "");
    EXPECT_EQ(s->v4Pool()->LoanCount(), 0);
    EXPECT_EQ(s->v6Pool()->LoanCount(), 0);
  }
  // Checked outside the block, when the service has been destroyed as well as closed.
  EXPECT_EQ(openFileCount(), baseline);
}
