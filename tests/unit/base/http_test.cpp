// Requests run together (httpDoAll) against a small site on loopback.
#include "base/http.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles/core/loopback.h"

namespace {

using namespace nerio;
using namespace std::chrono_literals;

// "/ok" answers at once, "/404" refuses, "/hang" holds the request until
// the site ends.
class Site {
 public:
  // The port is bound before the thread starts, so get() can build URLs at once, and the
  // constructor returns only when the server runs.
  Site() {
    svr_.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    svr_.Get("/404", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    svr_.Get("/hang", [this](const httplib::Request&, httplib::Response& r) {
      while (!stopping_) std::this_thread::sleep_for(10ms);
      r.set_content("late", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Site() {
    // The flag goes up first: a handler still held in "/hang" would otherwise keep the server's
    // thread from ending, and the join would wait forever.
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  base::HttpRequest get(const std::string& path) const {
    base::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // Far longer than a test should take, so a hanging request ends by being abandoned and not by
    // its own timeout.
    req.timeout = 60s;
    return req;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Seen {
  size_t index;
  long code;
  bool failed;
};

TEST(HttpDoAll, EveryResultComesWithItsIndex) {
  Site site;
  base::HttpRequest closed;
  closed.url = "http://127.0.0.1:" + std::to_string(doubles::freePort()) + "/";
  std::vector<Seen> seen;
  base::httpDoAll({site.get("/404"), closed, site.get("/ok")}, [&](size_t i, base::Result<base::HttpResponse> r) {
    // The vector has no lock, so this relies on the callback never running on two threads at once.
    seen.push_back({i, r.val.code, static_cast<bool>(r.err)});
    if (i == 2) EXPECT_EQ(r.val.body, "ok");
    // False asks for further results; true would end the whole call.
    return false;
  });
  ASSERT_EQ(seen.size(), 3u);
  // Results come in the order the requests finish, so they are sorted by index before being
  // checked.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.index < b.index; });
  EXPECT_EQ(seen[0].code, 404);
  EXPECT_FALSE(seen[0].failed) << "any status is a result";
  EXPECT_TRUE(seen[1].failed) << "nothing listens";
  EXPECT_EQ(seen[2].code, 200);
  // With no requests there is nothing to report, and the call must return instead of waiting for a
  // first result.
  base::httpDoAll({}, [](size_t, base::Result<base::HttpResponse>) { return true; });
}

// The caller that has what it needs, or gives up, leaves the requests still
// running behind; none of them is reported after that.
TEST(HttpDoAll, EndsWhenTheCallerHasWhatItNeedsOrGivesUp) {
  Site site;
  std::vector<size_t> seen;
  // The good answer sits between two hanging ones, so index 1 can be reported alone only if the
  // call does not wait for its neighbours.
  base::httpDoAll({site.get("/hang"), site.get("/ok"), site.get("/hang")},
                  [&](size_t i, base::Result<base::HttpResponse> r) {
                    seen.push_back(i);
                    return !r.err && r.val.code == 200;
                  });
  EXPECT_EQ(seen, std::vector<size_t>{1});

  seen.clear();
  std::atomic<bool> over{false};
  std::thread giveUp([&] {
    std::this_thread::sleep_for(200ms);
    over = true;
  });
  base::httpDoAll(
      {site.get("/hang"), site.get("/hang")},
      [&](size_t i, base::Result<base::HttpResponse>) {
        seen.push_back(i);
        return false;
      },
      [&] { return over.load(); });
  giveUp.join();
  EXPECT_TRUE(seen.empty()) << "the hanging requests were abandoned, not waited for";
}

}  // namespace
