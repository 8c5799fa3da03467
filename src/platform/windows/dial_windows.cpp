// TCP connects with a time-out on Windows.
#include "platform/dial.h"

#include "base/format.h"
#include "platform/windows/wide.h"

namespace nerio::platform {

// Checks that a host can be reached over TCP, or with lookupHost merely that its name resolves.
// dialTcp tries the resolved addresses in turn and closes each socket straight away, so a success
// hands back no connection. All addresses share one deadline, which starts after the name lookup;
// if none answers, the error of the last one tried is returned.
base::Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  win::ensureWinsock();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res); rc != 0)
    return base::Error::make(base::format("dial tcp %s:%d: %s", host, port, win::errorText(static_cast<DWORD>(rc))));
  base::Error err = base::Error::make(base::format("dial tcp %s:%d: no address", host, port));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* a = res; a; a = a->ai_next) {
    SOCKET s = WSASocketW(a->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int rc = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    int why = rc == 0 ? 0 : WSAGetLastError();
    if (rc != 0 && why == WSAEWOULDBLOCK) {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      // Winsock reports a refused connect in the except set, not the write set; without it a
      // refusal would wait out the whole time-out.
      FD_SET(s, &ex);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With 3000 ms allowed and 1200 ms spent on earlier addresses, 1800 ms remain and tv is {1,
      // 800000}. Past the deadline ms is 0, so select() just polls.
      long ms = left.count() > 0 ? static_cast<long>(left.count()) : 0;
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      int n = select(0, nullptr, &wr, &ex, &tv);
      if (n == 0) {
        closesocket(s);
        err = base::Error::make(base::format("dial tcp %s:%d: i/o timeout", host, port));
        continue;
      }
      int soerr = 0;
      int len = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      if (n < 0) soerr = WSAGetLastError();
      rc = soerr == 0 && FD_ISSET(s, &wr) ? 0 : -1;
      why = soerr;
    }
    closesocket(s);
    if (rc == 0) {
      freeaddrinfo(res);
      return {};
    }
    err = base::Error::make(base::format("dial tcp %s:%d: connectex: %s", host, port, win::errorText(static_cast<DWORD>(why))));
  }
  freeaddrinfo(res);
  return err;
}

base::Error lookupHost(const std::string& host) {
  win::ensureWinsock();
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  // The wide call takes host names outside ASCII; the addresses themselves are dropped.
  if (int rc = GetAddrInfoW(win::widen(host).c_str(), nullptr, &hints, &res); rc != 0)
    return base::Error::make("lookup " + host + ": " + win::errorText(static_cast<DWORD>(rc)));
  FreeAddrInfoW(res);
  return {};
}

}  // namespace nerio::platform
