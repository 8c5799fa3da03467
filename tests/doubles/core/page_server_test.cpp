// The loopback page server's own pages: over HTTPS with a test CA, and the
// slow page that keeps to its rate.
#include <gtest/gtest.h>

#include <chrono>

#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "testutil/testutil.h"

namespace nerio::doubles {
namespace {

using namespace std::chrono_literals;

TEST(PageServerTest, ServesOverTlsWithTheTestCertificate) {
  testutil::TempDir dir;
  auto certs = makeTestCerts(dir.path(), "page.nerio.test", "127.0.0.1");
  ASSERT_TRUE(certs.ok()) << certs.err.str();
  auto ps = PageServer::startTls(certs.val.certFile, certs.val.keyFile);
  ASSERT_TRUE(ps.ok()) << ps.err.str();
  EXPECT_TRUE(base::startsWith(ps.val->url("/page"), "https://127.0.0.1:")) << ps.val->url("/page");

  base::HttpRequest req;
  req.url = ps.val->url("/page");
  req.timeout = 5000ms;
  req.caFile = certs.val.caFile;
  auto r = base::httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, kPageBody);
  // A client that does not trust the test CA gets nothing.
  req.caFile.clear();
  EXPECT_FALSE(base::httpDo(req).ok());

  auto bad = PageServer::startTls(dir.file("none.crt"), dir.file("none.key"));
  EXPECT_FALSE(bad.ok());
}

TEST(PageServerTest, TheSlowPageKeepsToItsRate) {
  auto ps = PageServer::start();
  ASSERT_TRUE(ps.ok()) << ps.err.str();
  base::HttpRequest req;
  req.url = ps.val->url("/slow/60000/100000");
  req.timeout = 5000ms;
  auto begin = std::chrono::steady_clock::now();
  auto r = base::httpDo(req);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, patternBytes(60000));
  // 0.6 s at 100,000 bytes a second, less the few slices' worth that may
  // leave at once.
  EXPECT_GE(took, 550ms);

  req.url = ps.val->url("/slow/1000/0");
  r = base::httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 400);
}

}  // namespace
}  // namespace nerio::doubles
