#include "engine/api.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "acct/signin.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/api_park.h"
#include "engine/journal.h"
#include "engine/window.h"
#include "page/page.h"
#include "platform/sock.h"

namespace nerio::engine {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

Reply jsonReply(const base::OrderedJson& v) {
  return Reply{200, kJsonType, base::dumpJson(v) + "\n"};
}

int64_t daysLeftOf(int64_t expire, base::TimePoint now, bool& expired) {
  // Whole days rounded up, in 128-bit arithmetic so that an absurd expiry
  // cannot overflow into a negative count.
  __int128 nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  __int128 d = static_cast<__int128>(expire) * 1'000'000'000 - nowNs;
  expired = d <= 0;
  const __int128 day = static_cast<__int128>(86400) * 1'000'000'000;
  __int128 days = (d + day - 1'000'000'000) / day;
  if (days < 0) return 0;
  if (days > INT64_MAX) return INT64_MAX;
  return static_cast<int64_t>(days);
}

bool isBrowser(const std::string& ua) {
  return base::contains(ua, "Chrome/") || base::contains(ua, "Edg/") || base::contains(ua, "Firefox/");
}

}  // namespace

std::string bodyText(const std::string& body, const char* key) {
  base::Json j = base::parseJson(body);
  return base::stringMember(j, key);
}

Reply App::fail(const std::string& text) {
  base::MutexLock l(mu);
  page_.lastErr = text;
  return jsonReply(snapshotLocked());
}

Reply App::runAction(Action kind, const std::string& busyText, const std::function<base::Error()>& action) {
  {
    base::MutexLock l(mu);
    if (!conn_.begin(kind, busyText)) return jsonReply(snapshotLocked());
    page_.lastErr.clear();
  }
  base::Error err = action();
  base::MutexLock l(mu);
  conn_.end();
  if (err) page_.lastErr = err.str();
  return jsonReply(snapshotLocked());
}

base::OrderedJson App::snapshotLocked() {
  const base::Settings& cfg = base::settings();
  const State& s = record_.state();
  base::OrderedJson j = base::OrderedJson::object();
  j["hasKey"] = !s.Key.empty();
  j["key"] = s.Key;
  j["login"] = s.Login;
  j["step"] = page_.pendingLogin.empty() ? "" : "code";
  j["pending"] = page_.pendingLogin;
  j["connected"] = conn_.connected();
  j["busy"] = conn_.busy();
  j["error"] = page_.lastErr;
  j["note"] = page_.note;
  std::string node;
  const chans::Node* sel = record_.selected();
  if (conn_.connected() && sel) node = base::displayTag(sel->Tag);
  j["node"] = node;
  j["expire"] = s.Expire;
  int64_t days = 0;
  bool past = false;
  if (s.Expire > 0) days = daysLeftOf(s.Expire, clock_.wall(), past);
  j["daysLeft"] = days;
  j["expired"] = (s.Expire > 0 && past) || s.Rejected;
  j["servers"] = s.Nodes.size();
  j["version"] = kVersion;
  j["botUrl"] = cfg.botUrl;
  j["buyUrl"] = s.Key.empty() ? cfg.botUrl + "?start=buy" : cfg.botUrl + "?start=key-" + s.Key;
  j["siteBuy"] = cfg.siteBuy;
  j["inviteUrl"] = cfg.botUrl + "?start=invite";
  return j;
}

Reply App::route(const Request& req) {
  const std::string& p = req.path;
  if (p == "/") {
    {
      base::MutexLock l(mu);
      page_.uiSeen = clock_.wall();
    }
    return Reply{200, "text/html; charset=utf-8", std::string(page::html())};
  }
  if (p == "/api/state") {
    base::MutexLock l(mu);
    page_.lastPing = clock_.steady();
    if (isBrowser(req.userAgent)) page_.uiSeen = clock_.wall();
    return jsonReply(snapshotLocked());
  }
  if (p == "/api/uiseen") {
    int64_t at = 0;
    {
      base::MutexLock l(mu);
      if (page_.uiSeen != base::TimePoint{}) at = base::unixMillis(page_.uiSeen);
    }
    return jsonReply(base::OrderedJson{{"at", at}});
  }
  if (p == "/api/uievent") {
    std::string ev = bodyText(req.body, "event");
    if (base::startsWith(ev, "окно ") && ev.size() < 200) {
      spawn("uievent", [this, ev] { report(ev); });
    }
    return jsonReply(base::OrderedJson{{"ok", true}});
  }
  if (p == "/api/login/request") {
    std::string login = bodyText(req.body, "login");
    if (!acct::LooksLikeLogin(login))
      return fail("Введите номер телефона (+7…) или почту, на которые оформлен доступ.");
    return runAction(Action::SendCode, "Отправляем код…", [&]() -> base::Error {
      if (base::Error e = acct::RequestCode(login)) return e;
      base::MutexLock l(mu);
      page_.pendingLogin = acct::Normalize(login);
      return {};
    });
  }
  if (p == "/api/login/verify") {
    std::string code = bodyText(req.body, "code");
    return runAction(Action::CheckCode, "Проверяем код…", [&]() -> base::Error {
      std::string pending;
      {
        base::MutexLock l(mu);
        pending = page_.pendingLogin;
      }
      if (pending.empty()) return base::Error::make("Сначала введите номер или почту.");
      base::Result<acct::SignIn> r = acct::Verify(pending, code);
      if (r.err) return r.err;
      {
        base::MutexLock l(mu);
        State& s = record_.state();
        page_.pendingLogin.clear();
        s.Token = r.val.token;
        s.Login = r.val.login;
        if (r.val.expire > 0) s.Expire = r.val.expire;
      }
      return activate(r.val.key);
    });
  }
  if (p == "/api/login/back") {
    base::MutexLock l(mu);
    page_.pendingLogin.clear();
    page_.lastErr.clear();
    return jsonReply(snapshotLocked());
  }
  if (p == "/api/activate") {
    std::string key = normalizeKey(bodyText(req.body, "key"));
    if (key.empty()) return fail("Ключ выглядит неверно. Проверьте, что скопировали его целиком.");
    return runAction(Action::CheckKey, "Проверяем ключ…", [&] { return activate(key); });
  }
  if (p == "/api/connect") {
    return runAction(Action::Connect, "Подключаемся…", [&]() -> base::Error {
      {
        base::MutexLock l(mu);
        page_.note.clear();
        record_.state().WantConnected = true;
        save();
      }
      if (base::Error e = connect()) return base::Error::make(base::format("Не удалось подключиться: %v", e));
      return {};
    });
  }
  if (p == "/api/disconnect") {
    {
      base::MutexLock l(mu);
      record_.state().WantConnected = false;
      save();
    }
    disconnect();
    base::MutexLock l(mu);
    page_.note.clear();
    if (conn_.connectUnderWay()) conn_.disconnecting();
    return jsonReply(snapshotLocked());
  }
  if (p == "/api/quit") {
    {
      base::MutexLock l(mu);
      record_.state().WantConnected = false;
    }
    disconnect();
    // Asked for only now: the engine ends soon after it sees the request,
    // and the record must be saved by then.
    base::MutexLock l(mu);
    page_.quitAsked = true;
    save();
    return jsonReply(snapshotLocked());
  }
  if (p == "/api/refresh") {
    return runAction(Action::Refresh, "Обновляем серверы…", [&]() -> base::Error {
      sync();
      base::MutexLock l(mu);
      if (record_.state().Nodes.empty()) return base::Error::make("Не удалось обновить список серверов.");
      page_.note = base::format("Серверов: %d", record_.state().Nodes.size());
      return {};
    });
  }
  if (p == "/api/remove") {
    logout(true);
    base::MutexLock l(mu);
    return jsonReply(snapshotLocked());
  }
  if (p == "/api/open") {
    auto it = req.query.find("url");
    if (it != req.query.end()) {
      const base::Settings& cfg = base::settings();
      const std::string& url = it->second;
      if ((!cfg.telegramPrefix.empty() && base::startsWith(url, cfg.telegramPrefix)) ||
          (!cfg.sitePrefix.empty() && base::startsWith(url, cfg.sitePrefix)))
        openExternal(env_, url);
    }
    return Reply{204, "", ""};
  }
  return Reply{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

std::string refuseReason(int port, const std::string& host, const std::string& origin,
                         const std::string& fetchSite) {
  std::string ps = ":" + std::to_string(port);
  std::string h = base::toLowerAscii(host);
  if (h != "127.0.0.1" + ps && h != "localhost" + ps) return "чужой адрес в заголовке Host";
  if (!origin.empty() && base::toLowerAscii(origin) != "http://" + h) return "запрос с чужой страницы";
  if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") return "запрос с чужой страницы";
  return "";
}

// ---- HTTP server ----

namespace {
// The accepting thread parks each new connection itself: parking never
// waits, so accepting never waits for a free worker, and a connection
// that sends nothing costs no thread.
class ParkAtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// A connection as the library reads and writes it: first what the park
// read ahead, then the socket. The library reads the request line and the
// headers a byte at a time, so the bytes are kept in the connection, and
// what it has not read belongs to the next request.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, int readMs, int writeMs) : c_(c), readMs_(readMs), writeMs_(writeMs) {}
  bool is_readable() const override {
    return !c_.pending().empty() ||
           (!c_.closed && !c_.timedOut && platform::waitSocket(c_.sock, false, readMs_) > 0);
  }
  bool is_writable() const override { return platform::waitSocket(c_.sock, true, writeMs_) > 0; }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.pending().empty()) {
      if (c_.closed) return 0;
      // The park found the rest of the request overdue: the wait for it
      // has been had already.
      if (c_.timedOut || !is_readable()) return -1;
      char buf[4096];
      int64_t n = platform::socketRecv(c_.sock, buf, sizeof buf);
      if (n <= 0) {
        c_.closed = true;
        return static_cast<ssize_t>(n);
      }
      c_.dropTaken();
      c_.in.append(buf, static_cast<size_t>(n));
    }
    size_t n = std::min(size, c_.pending().size());
    std::memcpy(ptr, c_.in.data() + c_.taken, n);
    c_.taken += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(platform::socketSend(c_.sock, ptr, size));
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { platform::socketEnd(c_.sock, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { platform::socketEnd(c_.sock, true, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(c_.sock); }

 private:
  Conn& c_;
  int readMs_, writeMs_;
};

// The library's server with a bounded set of workers. A connection waits
// for each request in the park (one thread for all of them, and no waking
// every ten milliseconds as the library's own wait does); once a request
// has come whole, a worker serves it, and parks the connection again.
//
// Workers are started as requests need them, up to kApiWorkers, and one
// that has had nothing to do for kWorkerIdle ends (the last one stays): an
// engine that only answers the page's polls keeps one worker, not sixteen
// threads and their stacks, and its start does not wait for them.
class Server : public httplib::Server {
 public:
  Server() : park_(parkLimits(), [this](std::shared_ptr<Conn> c) { queue(std::move(c)); }) {}
  ~Server() override { stopWorkers(); }

  // Starts the park and the first worker; once only.
  void startWorkers() {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return;
    started_ = true;
    park_.start();
    addWorkerLocked();
  }
  // Closes the parked connections and those waiting for a worker, and
  // returns once the requests being served have been answered. Call it
  // after the accepting loop has ended.
  void stopWorkers() {
    park_.stop();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      ready_.clear();
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& t : workers) t.join();
  }

 private:
  // The library's own time-outs: for the first byte of a next request, and
  // for the next byte of a request begun.
  ParkLimits parkLimits() const {
    ParkLimits l;
    l.idle = std::chrono::seconds(keep_alive_timeout_sec_);
    l.read = std::chrono::milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    return l;
  }
  int readMs() const { return static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000); }
  int writeMs() const { return static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000); }

  bool process_and_close_socket(socket_t sock) override {
    park_.park(std::make_shared<Conn>(static_cast<int64_t>(sock), keep_alive_max_count_));
    return true;
  }

  // On the park's thread: queues, and starts a worker when none is free
  // to take the request and fewer than kApiWorkers run.
  void queue(std::shared_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;  // closed as `c` goes
      ready_.push_back(std::move(c));
      if (ready_.size() > idle_ && running_ < kApiWorkers) addWorkerLocked();
    }
    wake_.notify_one();
  }

  // Starts a worker; the threads of those that have ended are joined first.
  void addWorkerLocked() {
    for (std::thread::id id : ended_) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      it->join();  // it has let go of mu_ for the last time
      workers_.erase(it);
    }
    ended_.clear();
    ++running_;
    workers_.emplace_back([this] { work(); });
  }

  void work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      auto due = [&] { return stopping_ || !ready_.empty(); };
      ++idle_;
      // The last worker waits without a time limit: nothing wakes an idle
      // engine for nothing.
      bool woken = true;
      if (running_ > 1) woken = wake_.wait_for(l, kWorkerIdle, due);
      else wake_.wait(l, due);
      --idle_;
      if (stopping_) break;
      if (!woken) {
        if (running_ > 1) break;  // another stays
        continue;
      }
      std::shared_ptr<Conn> c = std::move(ready_.front());
      ready_.pop_front();
      l.unlock();
      serve(std::move(c));
      l.lock();
    }
    --running_;
    ended_.push_back(std::this_thread::get_id());
  }

  // Serves the requests that have come on `c`, then parks it for the next
  // one, or closes it.
  void serve(std::shared_ptr<Conn> c) {
    ConnStream strm(*c, readMs(), writeMs());
    while (c->requestsLeft > 0 && !stopping()) {
      bool closed = false;
      bool ok = process_request(strm, c->requestsLeft == 1, closed, nullptr);
      --c->requestsLeft;
      if (!ok || closed || c->requestsLeft == 0) return;
      c->timedOut = false;
      c->dropTaken();
      // A request that came behind this one is served at once; part of one,
      // or none, is waited for in the park.
      if (c->pending().empty() && c->closed) return;
      if (!c->ready(park_.limits().readAhead)) {
        park_.park(std::move(c));
        return;
      }
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> l(mu_);
    return stopping_;
  }

  static constexpr auto kWorkerIdle = std::chrono::seconds(3);

  ConnPark park_;
  // Protected by mu_: the workers' threads, those of them running, waiting
  // for a request, and ended but not yet joined; the connections whose
  // requests have come whole, in the order they came; whether the server
  // has started and whether it stops.
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  size_t running_ = 0;
  size_t idle_ = 0;
  std::vector<std::thread::id> ended_;
  std::deque<std::shared_ptr<Conn>> ready_;
  bool started_ = false;
  bool stopping_ = false;
};
}  // namespace

struct ApiServer::Impl {
  App& app;
  Server srv;
  int port = 0;
  int64_t listenSock = -1;
  std::thread serving;  // the accept loop; joined by stop()
  std::atomic<bool> servingEnded{false};
  explicit Impl(App& a) : app(a) {}
};

ApiServer::ApiServer(App& app) : impl_(std::make_unique<Impl>(app)) {
  httplib::Server& srv = impl_->srv;
  Impl* impl = impl_.get();
  srv.new_task_queue = [] { return new ParkAtOnce; };
  srv.set_payload_max_length(kMaxRequestBody);
  srv.set_keep_alive_max_count(10000);
  srv.set_tcp_nodelay(true);
  // Our own options instead of the library's, which on Linux let a second
  // process bind the same port; the socket is remembered so that its
  // backlog can be widened after the library's small listen().
  srv.set_socket_options([impl](socket_t sock) {
    platform::prepareListenSocket(static_cast<int64_t>(sock));
    impl->listenSock = static_cast<int64_t>(sock);
  });
  // Every method reaches the routes. The library reads the body of a POST,
  // PUT, PATCH or DELETE before routing, and one without Content-Length
  // until the client gives up; HTTP/1.1 says such a request has no body,
  // so those methods are read here instead.
  auto serve = [impl](const httplib::Request& hreq, std::string body, httplib::Response& res) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);  // emplace keeps the first
    req.userAgent = hreq.get_header_value("User-Agent");
    req.body = std::move(body);
    Reply r = impl->app.route(req);
    res.status = r.status;
    if (r.contentType.empty()) return;
    if (r.body.empty()) {
      res.set_content(r.body, r.contentType.c_str());
      return;
    }
    // A body of known length goes out as it is. The library would otherwise
    // compress every text answer at brotli's highest level, which on the
    // loopback only costs time: over a second for the page.
    auto shared = std::make_shared<const std::string>(std::move(r.body));
    res.set_content_provider(shared->size(), r.contentType.c_str(),
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
                             });
  };
  auto withoutBody = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, "", res); };
  auto withBody = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      // Over the limit the library stops reading and answers 413 itself.
      bool whole = read([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      if (!whole) return;
    }
    serve(req, std::move(body), res);
  };
  const char* any = R"(/.*)";
  srv.Get(any, withoutBody);
  srv.Options(any, withoutBody);
  srv.Post(any, withBody);
  srv.Put(any, withBody);
  srv.Patch(any, withBody);
  srv.Delete(any, withBody);
  // The library parses TRACE and CONNECT but routes neither: they are
  // served once the origin checks passed, without a body.
  srv.set_pre_routing_handler([impl, withoutBody](const httplib::Request& req, httplib::Response& res) {
    std::string why = refuseReason(impl->port, req.get_header_value("Host"), req.get_header_value("Origin"),
                                   req.get_header_value("Sec-Fetch-Site"));
    if (why.empty()) {
      if (req.method != "TRACE" && req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
      withoutBody(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 403;
    res.set_content("403 " + why + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // A method the library cannot read at all (PROPFIND …) arrives without
  // its headers, so the origin checks cannot run: it is refused, with a
  // reason, never served.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    // The routes' own answers carry their type; only the library's bare
    // refusals get a text.
    if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    std::string text = res.status == 413 ? "413 запрос больше 64 КиБ" : "400 запрос не разобран";
    static const std::set<std::string> parsed = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                 "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    if (res.status == 400 && !req.method.empty() && !parsed.count(req.method)) {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE");
      text = "405 метод " + req.method.substr(0, 40) + " здесь не поддерживается";
    }
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

ApiServer::~ApiServer() {
  stop();
}

base::Result<int> ApiServer::bind(int port) {
  base::Result<int> r;
  int got = port == 0 ? impl_->srv.bind_to_any_port("127.0.0.1") : (impl_->srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (got <= 0) {
    base::Error why = platform::probeListen("127.0.0.1", port);
    r.err = why ? why : base::Error::make(base::format("listen tcp 127.0.0.1:%d: не удалось", port));
    return r;
  }
  impl_->port = got;
  // A page and a launcher open a handful of connections; a burst of more
  // must not have its connection attempts dropped and retried a second later.
  if (impl_->listenSock >= 0) platform::widenBacklog(impl_->listenSock, 512);
  impl_->srv.startWorkers();
  r.val = got;
  return r;
}

void ApiServer::serveInBackground() {
  impl_->serving = std::thread([impl = impl_.get()] {
    impl->srv.listen_after_bind();
    impl->servingEnded = true;
  });
}

void ApiServer::stop() {
  if (impl_->serving.joinable()) {
    // The server ignores a stop that comes before its loop runs, and would
    // then serve forever: wait until it runs (or has given up) first.
    while (!impl_->srv.is_running() && !impl_->servingEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->srv.stop();
    impl_->serving.join();
  }
  impl_->srv.stopWorkers();
}

}  // namespace nerio::engine
