// The local HTTP API on 127.0.0.1: the page at "/", the state, the user's
// actions and the launcher's window calls. The routes themselves are the
// engine's (App::route, App::snapshotLocked); this is their server.
//
// Every route changes or reveals the account, and any web page the user
// visits can send requests to 127.0.0.1, so requests are refused (403,
// nothing changed) unless the Host header names this loopback port, an
// Origin header (when present) is this engine's own origin, and a
// Sec-Fetch-Site header (when present) is "same-origin" or "none". Request
// bodies are capped at 64 KiB (413, not read whole).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "engine/app.h"

namespace nerio::engine {

inline constexpr size_t kMaxRequestBody = 64 * 1024;

// What a route answers.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// One request as the routes see it.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // first value of each name
  std::string userAgent;
  std::string body;
};

// A member of a request body: its text when the body is a JSON object with
// a text member `key`; the empty text for anything else.
std::string bodyText(const std::string& body, const char* key);

// Whether a request may reach the routes; "" when it may, else the reason.
std::string refuseReason(int port, const std::string& host, const std::string& origin,
                         const std::string& fetchSite);

// The workers that serve the API's requests, however many connections are
// open. A request waits for a worker only once it has come whole, so a
// worker is held only while a request is served: one action at a time (the
// action guard), which may take a minute; the short routes, a few at once
// (the page's poll, a launcher's, a second window's, a disconnect), which
// may wait on the engine's lock; and now and then a request a worker reads
// on (a body larger than the park's read-ahead, or one sent after "100
// Continue") or an answer its client takes slowly. Sixteen leave room for
// all of these at once.
inline constexpr size_t kApiWorkers = 16;

// The HTTP server of the API: up to kApiWorkers workers, the first started
// by bind() and the others as requests come while all are busy (one left
// idle for a few seconds ends, down to one), the library's accepting
// thread, and one thread that watches every connection between its
// requests (engine/api_park.h).
class ApiServer {
 public:
  explicit ApiServer(App& app);
  ~ApiServer();
  // Binds 127.0.0.1:port (0: a port the system chooses). Returns the port
  // bound, or the error.
  base::Result<int> bind(int port);
  // Serves on the bound port in a background task until the process ends
  // or stop() is called.
  void serveInBackground();
  // Stops accepting, closes the connections that wait between requests at
  // once, and returns when the requests being served have been answered.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerio::engine
