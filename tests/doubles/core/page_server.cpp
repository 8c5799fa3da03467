#include "doubles/core/page_server.h"

#include <httplib.h>

#include <chrono>

#include "base/strings.h"
#include "doubles/core/loopback.h"

namespace nerio::doubles {

std::string patternBytes(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

base::Result<std::unique_ptr<PageServer>> PageServer::start(const std::string& host, int port) {
  std::unique_ptr<PageServer> ps(new PageServer());
  ps->host_ = host;
  ps->svr_ = std::make_unique<httplib::Server>();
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
  svr.Post("/echo", [count](const httplib::Request& req, httplib::Response& res) {
    ++*count;
    res.set_content(req.body, "application/octet-stream");
  });
  bool ok = port == 0 ? (ps->port_ = svr.bind_to_any_port(host)) > 0 : svr.bind_to_port(host, port);
  if (!ok) return {nullptr, base::Error::New("page server: cannot listen on " + joinHostPort(host, port))};
  if (port != 0) ps->port_ = port;
  ps->thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() is a no-op until the loop runs, and the destructor relies on it.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {std::move(ps), {}};
}

PageServer::~PageServer() {
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PageServer::url(const std::string& path) const { return "http://" + joinHostPort(host_, port_) + path; }

}  // namespace nerio::doubles
