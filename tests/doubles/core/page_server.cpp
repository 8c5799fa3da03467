#include "doubles/core/page_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/strings.h"
#include "doubles/core/loopback.h"

namespace nerio::doubles {

namespace {
// "/slow": how often the pace is looked at, and how many of these
// stretches' worth may leave at once after a delay.
constexpr auto kSlowSlice = std::chrono::milliseconds(10);
constexpr size_t kSlowBurst = 3;
}  // namespace

std::string patternBytes(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

base::Result<std::unique_ptr<PageServer>> PageServer::start(const std::string& host, int port) {
  std::unique_ptr<PageServer> ps(new PageServer());
  ps->host_ = host;
  ps->svr_ = std::make_unique<httplib::Server>();
  return serve(std::move(ps), port);
}

base::Result<std::unique_ptr<PageServer>> PageServer::startTls(const std::string& certFile, const std::string& keyFile,
                                                               const std::string& host, int port) {
  std::unique_ptr<PageServer> ps(new PageServer());
  ps->host_ = host;
  ps->tls_ = true;
  auto svr = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  if (!svr->is_valid()) return {nullptr, base::Error::make("page server: no TLS server from " + certFile)};
  ps->svr_ = std::move(svr);
  return serve(std::move(ps), port);
}

base::Result<std::unique_ptr<PageServer>> PageServer::serve(std::unique_ptr<PageServer> ps, int port) {
  const std::string host = ps->host_;
  httplib::Server& svr = *ps->svr_;
  svr.set_tcp_nodelay(true);  // headers and body leave at once
  // A real core's server side holds its connection to the page open a few
  // seconds after the client is gone (the core's own lingering policy):
  // with the library's few worker threads, a test's stream of requests
  // would take them all and leave the next one waiting, which a probe
  // would read as a dead channel.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  std::atomic<int>* count = &ps->requests_;
  svr.Get("/page", [count](const httplib::Request&, httplib::Response& res) {
    ++*count;
    res.set_content(kPageBody, "text/plain");
  });
  svr.Get(R"(/bytes/(\d+))", [count](const httplib::Request& req, httplib::Response& res) {
    ++*count;
    long long n = 0;
    if (!base::parseInt64(req.matches[1].str(), n) || n < 0 || n > (64LL << 20)) {
      res.status = 400;
      return;
    }
    res.set_content(patternBytes(static_cast<size_t>(n)), "application/octet-stream");
  });
  svr.Get(R"(/slow/(\d+)/(\d+))", [count](const httplib::Request& req, httplib::Response& res) {
    ++*count;
    long long n = 0, rate = 0;
    if (!base::parseInt64(req.matches[1].str(), n) || n < 0 || n > (64LL << 20) ||
        !base::parseInt64(req.matches[2].str(), rate) || rate < 100) {
      res.status = 400;
      return;
    }
    // Paced against the time since the answer began, so that slow sleeps
    // are made up for, but never by more than a few slices at once: the
    // rate holds in every short stretch as well.
    struct Pace {
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      size_t sent = 0;
    };
    auto pace = std::make_shared<Pace>();
    const size_t burst = static_cast<size_t>(rate) * kSlowSlice.count() * kSlowBurst / 1000;
    res.set_content_provider(
        static_cast<size_t>(n), "application/octet-stream",
        [pace, rate, burst](size_t offset, size_t length, httplib::DataSink& sink) {
          for (;;) {
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - pace->start;
            auto due = static_cast<size_t>(static_cast<double>(rate) * elapsed.count());
            // What could not leave in time is not owed.
            if (due > pace->sent + burst) pace->sent = due - burst;
            if (due > pace->sent) {
              std::string chunk(std::min(length, due - pace->sent), 'a');
              for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (offset + i) % 26);
              pace->sent += chunk.size();
              return sink.is_writable() && sink.write(chunk.data(), chunk.size());
            }
            std::this_thread::sleep_for(kSlowSlice);
          }
        });
  });
  svr.Post("/echo", [count](const httplib::Request& req, httplib::Response& res) {
    ++*count;
    res.set_content(req.body, "application/octet-stream");
  });
  bool ok = port == 0 ? (ps->port_ = svr.bind_to_any_port(host)) > 0 : svr.bind_to_port(host, port);
  if (!ok) return {nullptr, base::Error::make("page server: cannot listen on " + joinHostPort(host, port))};
  if (port != 0) ps->port_ = port;
  ps->thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() is a no-op until the loop runs, and the destructor relies on it.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {std::move(ps), {}};
}

PageServer::~PageServer() {
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PageServer::url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + joinHostPort(host_, port_) + path;
}

}  // namespace nerio::doubles
