// The park of the API's connections: when a request counts as whole, and
// what happens to a parked connection, over real loopback connections with
// the waits shortened.
#include "engine/api_park.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "doubles/core/loopback.h"
#include "platform/env.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using engine::wholeRequest;

TEST(WholeRequest, HeadThenTheBodyItsFramingAnnounces) {
  const std::string h = "Host: 127.0.0.1:1\r\n";
  struct Case {
    std::string bytes;
    bool whole;
  } cases[] = {
      {"", false},
      {"GET /api/state HTTP/1.1\r\n", false},
      {"GET /api/state HTTP/1.1\r\n" + h, false},
      {"GET /api/state HTTP/1.1\r\n" + h + "\r", false},
      {"GET /api/state HTTP/1.1\r\n" + h + "\r\n", true},
      {"GET /api/state HTTP/1.1\r\n\r\n", true},
      // Followed by the next request: whole all the same.
      {"GET / HTTP/1.1\r\n" + h + "\r\nGET / HTTP/1.1\r\n", true},
      // A blank line ends the head only as CRLF alone.
      {"GET / HTTP/1.1\r\n" + h + "\n", false},
      {"GET / HTTP/1.1\r\nX: a\n\r\n", true},
      // Request line alone, then the blank line.
      {"\r\n\r\n", true},
      // A GET's body is never read: whole with its head.
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\n", true},
      // Bodies the server reads.
      {"POST /api/activate HTTP/1.1\r\n" + h + "\r\n", true},
      {"POST /api/activate HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", false},
      {"POST /api/activate HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n{\"k\"", false},
      {"POST /api/activate HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n{\"k\"}", true},
      {"PUT / HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc", true},
      {"PATCH / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nab", false},
      {"DELETE / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: junk\r\n\r\n", true},
      // Only lines that end in CRLF are headers.
      {"POST / HTTP/1.1\r\nContent-Length: 5\n\r\n", true},
      // The first of two lengths counts.
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nx", true},
      // The client waits for "100 Continue" before it sends the body.
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true},
      // Chunks.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n", true},
      // What the server refuses at once needs no more bytes.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", true},
      // Neither chunked nor a length: the server reads on till the close.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeRequest(c.bytes), c.whole) << c.bytes;
}

namespace {

// A park with waits of a fraction of a second, and loopback connections
// whose server ends are parked in it.
class ParkTest : public ::testing::Test {
 protected:
  static constexpr auto kIdle = 400ms;
  static constexpr auto kRead = 300ms;

  void SetUp() override {
    platform::initProcess();
    auto l = doubles::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.err.str();
    listener = l.val;
    engine::ParkLimits limits;
    limits.idle = kIdle;
    limits.read = kRead;
    limits.readAhead = 1024;
    park = std::make_unique<engine::ConnPark>(limits, [this](std::shared_ptr<engine::Conn> c) {
      std::lock_guard<std::mutex> l(mu);
      handed.push_back(std::move(c));
      cv.notify_all();
    });
    park->start();
  }
  void TearDown() override {
    park.reset();
    doubles::closeSocket(listener);
  }

  // A client's end, whose server end is parked.
  doubles::Socket parkOne() {
    auto client = doubles::dialTcp("127.0.0.1", doubles::localPort(listener), 2s);
    EXPECT_TRUE(client.ok()) << client.err.str();
    auto server = doubles::acceptTcp(listener, 2s);
    EXPECT_TRUE(server.ok()) << server.err.str();
    park->park(std::make_shared<engine::Conn>(static_cast<int64_t>(server.val), 100));
    return client.val;
  }
  // The next connection handed over within `limit`; null when none.
  std::shared_ptr<engine::Conn> next(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, limit, [&] { return !handed.empty(); })) return nullptr;
    auto c = handed.front();
    handed.erase(handed.begin());
    return c;
  }
  static void send(doubles::Socket s, const std::string& text) { doubles::sendAll(s, text.data(), text.size()); }

  doubles::Socket listener = doubles::kNoSocket;
  std::unique_ptr<engine::ConnPark> park;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<engine::Conn>> handed;
};

const std::string kGet = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";

}  // namespace

// A connection comes back as soon as its request is whole, with the bytes
// read so far, however they were split; a pause shorter than the read wait
// does not end it.
TEST_F(ParkTest, AConnectionComesBackOnceItsRequestIsWhole) {
  doubles::Socket s = parkOne();
  EXPECT_EQ(park->parked(), 1u);
  send(s, kGet.substr(0, 10));
  EXPECT_EQ(next(kRead / 2), nullptr) << "handed over with part of a request";
  send(s, kGet.substr(10, 20));
  std::this_thread::sleep_for(kRead / 2);
  send(s, kGet.substr(30));
  auto c = next(2s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pending(), kGet);
  EXPECT_FALSE(c->timedOut);
  EXPECT_FALSE(c->closed);
  EXPECT_EQ(park->parked(), 0u);

  // Parked again after its request, it comes back for the next one.
  c->taken = c->in.size();
  c->dropTaken();
  park->park(c);
  c.reset();
  send(s, kGet + kGet);
  c = next(2s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pending(), kGet + kGet);
  doubles::closeSocket(s);
}

// The waits: an idle connection is closed after the idle wait and never
// handed over; a request begun comes back marked as timed out after the
// read wait from its last byte; one closed by its client in the middle
// comes back at once, one closed between requests is just closed.
TEST_F(ParkTest, IdleAndUnfinishedAndClosedConnections) {
  auto t0 = std::chrono::steady_clock::now();
  doubles::Socket idle = parkOne();
  doubles::Socket partial = parkOne();
  doubles::Socket leaving = parkOne();
  doubles::Socket leavingMid = parkOne();
  send(partial, kGet.substr(0, 20));
  send(leavingMid, kGet.substr(0, 20));
  doubles::closeSocket(leaving);
  doubles::closeSocket(leavingMid);

  auto mid = next(kRead / 2);
  ASSERT_NE(mid, nullptr) << "a close in the middle of a request";
  EXPECT_TRUE(mid->closed);
  EXPECT_EQ(mid->pending(), kGet.substr(0, 20));
  auto t1 = std::chrono::steady_clock::now();
  doubles::receiveUntilClosed(idle, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 90ms) << "the idle connection was closed before its time";

  auto late = next(2s);
  ASSERT_NE(late, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kRead);
  EXPECT_TRUE(late->timedOut);
  EXPECT_EQ(late->pending(), kGet.substr(0, 20));
  EXPECT_EQ(next(kIdle + 300ms), nullptr) << "an idle or closed connection was handed over";
  // The idle one is closed by now: its client reads the end of the stream.
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(doubles::receiveUntilClosed(idle, 2s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t2, 1s) << "the idle connection was not closed";
  EXPECT_EQ(park->parked(), 0u);
  doubles::closeSocket(idle);
  doubles::closeSocket(partial);
}

// A client that keeps sending without ever ending its head is handed over
// once the read-ahead is full, with the read-ahead's worth.
TEST_F(ParkTest, AFullReadAheadIsHandedOver) {
  doubles::Socket s = parkOne();
  send(s, "GET / HTTP/1.1\r\nX: " + std::string(3000, 'a'));
  auto c = next(2s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pending().size(), 1024u);
  EXPECT_FALSE(c->timedOut);
  doubles::closeSocket(s);
}

// A stop closes every parked connection at once, whatever it waits for;
// one parked after the stop is closed at once too.
TEST_F(ParkTest, AStopClosesEveryParkedConnection) {
  std::vector<doubles::Socket> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(parkOne());
  for (int i = 0; i < 50; i += 2) send(clients[static_cast<size_t>(i)], kGet.substr(0, 15));
  EXPECT_TRUE(testutil::eventually([&] { return park->parked() == 50; }));
  park->stop();
  EXPECT_EQ(park->parked(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  for (auto s : clients) {
    EXPECT_EQ(doubles::receiveUntilClosed(s, 2s), "");
    doubles::closeSocket(s);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  doubles::Socket after = parkOne();
  EXPECT_EQ(doubles::receiveUntilClosed(after, 2s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  doubles::closeSocket(after);
  EXPECT_EQ(next(0ms), nullptr);
}
