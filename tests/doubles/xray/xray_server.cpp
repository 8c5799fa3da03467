/*
 * Runs the real Xray core as a VLESS server over raw TCP, WebSocket or xhttp, with no security,
 * TLS or Reality, and describes it to clients. A start gathers ports, certificates and Reality
 * keys, turns them into one JSON document, launches the core on it and waits for the port. The
 * values a client needs stay in the object, and node() builds the matching client entry from them,
 * so a setting changed on one side must be changed on the other. The object owns the process and
 * its temporary folder, and its destructor disposes of both, also after a failed start.
 */
#include "doubles/xray/xray_server.h"

#include <signal.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nerio::doubles {

namespace {

base::Error openssl(const std::vector<std::string>& args) {
  platform::ToolResult r = platform::runTool("openssl", args);
  // The tool's own output is appended because the error alone would not tell which argument or
  // file openssl objected to.
  if (r.err) return base::Error::make("openssl " + args[0] + ": " + r.err.str() + ": " + base::trim(r.output));
  return {};
}

// The value after "LABEL: " in the output of "xray x25519".
std::string keyLine(const std::string& out, const std::string& label) {
  // The first matching line wins, and "" means no such label. With label "PrivateKey" and line
  // "PrivateKey: abc", the cut is at 10 + 2 = 12, leaving "abc". Since ": " is part of the match,
  // a label that merely begins another one does not match it.
  for (const std::string& line : base::split(out, "\n"))
    if (base::startsWith(line, label + ": ")) return base::trim(line.substr(label.size() + 2));
  return "";
}

// Both serverConfig() and node() take the name from here, so the two ends cannot disagree on the
// transport.
const char* networkName(Transport t) {
  switch (t) {
    case Transport::Ws:
      return "ws";
    case Transport::Xhttp:
      return "xhttp";
    case Transport::Raw:
      break;
  }
  return "raw";
}

// Everything but the port is held by reference, so the document must be used while the server
// object and the local key in start() are alive. `sitePort` is 0 unless the server uses Reality.
struct ServerDoc {
  const VlessServerOptions& opts;
  const TestCerts& certs;
  const std::string& dir;
  const std::string& privateKey;
  const std::string& shortId;
  int sitePort;  // the Reality server's stand-in site
};

base::Json tlsCertificates(const TestCerts& certs) {
  return base::Json::array({base::Json{{"certificateFile", certs.certFile}, {"keyFile", certs.keyFile}}});
}

base::Json serverConfig(const ServerDoc& d) {
  const VlessServerOptions& o = d.opts;
  base::Json stream = {{"network", networkName(o.transport)}};
  // Raw has no path, so `path` is ignored for it here, as in node().
  if (o.transport == Transport::Ws) stream["wsSettings"] = {{"path", o.path}};
  if (o.transport == Transport::Xhttp) stream["xhttpSettings"] = {{"path", o.path}, {"mode", "auto"}};
  if (o.security == Security::Tls) {
    stream["security"] = "tls";
    // The same two protocols, in the same order, are offered by node() as "h2,http/1.1".
    stream["tlsSettings"] = {{"certificates", tlsCertificates(d.certs)}, {"alpn", {"h2", "http/1.1"}}};
  } else if (o.security == Security::Reality) {
    stream["security"] = "reality";
    // Reality passes handshakes it does not recognise on to this target, here the second inbound
    // built below on the same host. The server name must be the one node() sends as SNI, and the
    // short id the one it sends as SID.
    stream["realitySettings"] = {{"target", joinHostPort(o.host, d.sitePort)},
                                 {"serverNames", {kTestServerName}},
                                 {"privateKey", d.privateKey},
                                 {"shortIds", {d.shortId}}};
  }
  base::Json client = {{"id", o.uuid}};
  // The key is left out altogether when no flow is set, so a client without one is matched by a
  // plain user entry.
  if (!o.flow.empty()) client["flow"] = o.flow;
  base::Json inbounds = base::Json::array();
  inbounds.push_back({{"tag", "vless"},
                      {"listen", o.host},
                      {"port", o.port},
                      {"protocol", "vless"},
                      {"settings", {{"clients", {client}}, {"decryption", "none"}}},
                      {"streamSettings", stream}});
  if (o.security == Security::Reality) {
    // What a stranger (or a probe of the censor) sees: an ordinary TLS 1.3
    // site. Any inbound with TLS serves; nobody holds its key.
    base::Json site = {{"network", "raw"},
                       {"security", "tls"},
                       {"tlsSettings", {{"certificates", tlsCertificates(d.certs)}, {"minVersion", "1.3"}}}};
    // The client list is empty, so this inbound accepts no user; it is there only for its TLS
    // handshake.
    inbounds.push_back({{"tag", "site"},
                        {"listen", o.host},
                        {"port", d.sitePort},
                        {"protocol", "vless"},
                        {"settings", {{"clients", base::Json::array()}, {"decryption", "none"}}},
                        {"streamSettings", site}});
  }
  return {
      {"log", {{"loglevel", "warning"}, {"access", d.dir + "/access.log"}, {"error", d.dir + "/error.log"}}},
      {"inbounds", inbounds},
      {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}},
  };
}

}  // namespace

// The folder is a macro fixed at build time, so the core is not looked up on the search path.
std::string coreDir() { return NERIO_CORE_DIR; }

std::string corePath() { return platform::joinPath(coreDir(), "xray"); }

base::Result<TestCerts> makeTestCerts(const std::string& dir, const std::string& dnsName, const std::string& ip) {
  TestCerts c{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  // Signing a request drops the extensions it might carry unless they are supplied separately,
  // hence this file. `ip` has to be a literal address, since it is written as an IP entry.
  if (base::Error e = platform::writeFile(ext, "subjectAltName=DNS:" + dnsName + ",IP:" + ip +
                                                   "\nextendedKeyUsage=serverAuth\n"
                                                   "basicConstraints=critical,CA:FALSE\n"
                                                   "keyUsage=critical,digitalSignature\n"))
    return {{}, e};
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", c.caFile, "-days", "2", "-subj", "/CN=Nerio Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> req = {"req", "-new"};
  req.insert(req.end(), ecKey.begin(), ecKey.end());
  req.insert(req.end(), {"-keyout", c.keyFile, "-out", csr, "-subj", "/CN=" + dnsName});
  // "-CAcreateserial" lets openssl make the serial number file itself, as a fresh CA has none.
  std::vector<std::string> sign = {"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey, "-CAcreateserial",
                                   "-out", c.certFile, "-days", "2", "-extfile", ext};
  // The CA and the request must exist before the signing step reads them; the first failure ends
  // the sequence.
  for (const auto* args : {&ca, &req, &sign})
    if (base::Error e = openssl(*args)) return {{}, e};
  return {c, {}};
}

base::Result<std::unique_ptr<VlessServer>> VlessServer::start(const VlessServerOptions& opts) {
  if (!platform::fileExists(corePath())) return {nullptr, base::Error::make("no core at " + corePath())};
  std::unique_ptr<VlessServer> s(new VlessServer());
  s->opts_ = opts;
  if (s->opts_.port == 0) s->opts_.port = freePort(opts.host);
  // Only Reality needs a second port, so 0 here counts as a failure in the next check only for
  // that mode.
  int sitePort = opts.security == Security::Reality ? freePort(opts.host) : 0;
  if (s->opts_.port == 0 || (opts.security == Security::Reality && sitePort == 0))
    return {nullptr, base::Error::make("no free port on " + opts.host)};
  std::string tmpl = platform::tempDir() + "/nerio-vless-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {nullptr, base::Error::make("cannot make a temporary folder")};
  s->dir_ = tmpl;
  if (opts.security != Security::None) {
    auto certs = makeTestCerts(s->dir_, kTestServerName, opts.host);
    if (!certs.ok()) return {nullptr, certs.err};
    s->certs_ = certs.val;
  }
  std::string privateKey;
  if (opts.security == Security::Reality) {
    // A new key pair is made for each Reality start. The private half goes only into the server's
    // configuration; the public half is kept for node().
    platform::ToolResult keys = platform::runTool(corePath(), {"x25519"});
    privateKey = keyLine(keys.output, "PrivateKey");
    // The public key's label changed between releases ("Public key",
    // "Password (PublicKey)").
    s->publicKey_ = keyLine(keys.output, "Password (PublicKey)");
    if (s->publicKey_.empty()) s->publicKey_ = keyLine(keys.output, "Public key");
    // Parsing before checking the tool's error does no harm, because a missing line yields "" and
    // is caught here. Either key missing is fatal, which also covers labels that are not
    // recognised.
    if (keys.err || privateKey.empty() || s->publicKey_.empty())
      return {nullptr, base::Error::make("xray x25519: " + keys.err.str() + ": " + base::trim(keys.output))};
    s->shortId_ = "0123456789abcdef";
  }
  std::string config = s->dir_ + "/server.json";
  ServerDoc doc{s->opts_, s->certs_, s->dir_, privateKey, s->shortId_, sitePort};
  if (base::Error e = platform::writeFile(config, base::dumpJson(serverConfig(doc), 2))) return {nullptr, e};
  platform::ProcessSpec procSpec;
  procSpec.exe = corePath();
  procSpec.args = {"run", "-c", config};
  procSpec.workDir = s->dir_;
  procSpec.outputFile = s->dir_ + "/xray.out";
  // The core runs in the temporary folder, so it is told where its data files are.
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", coreDir()}};
  auto proc = platform::startProcess(procSpec);
  if (!proc.ok()) return {nullptr, proc.err};
  s->proc_ = proc.val;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waitForPort(s->opts_.host, s->opts_.port, std::chrono::milliseconds(100))) {
    if (s->proc_->exited() || std::chrono::steady_clock::now() > deadline)
      return {nullptr, base::Error::make("the core did not open " + joinHostPort(s->opts_.host, s->opts_.port) + ": " +
                                        base::trim(s->output()))};
  }
  return {std::move(s), {}};
}

// Call it on a started server: the port, public key and short id are settled by start(). With no
// security, the security fields keep the defaults of chans::Node. The test CA is not part of the
// entry, so a TLS client has to be made to trust caFile() separately.
chans::Node VlessServer::node(const std::string& tag) const {
  chans::Node n;
  n.Tag = tag;
  n.Host = opts_.host;
  n.Port = opts_.port;
  n.UUID = opts_.uuid;
  n.Net = networkName(opts_.transport);
  if (opts_.transport != Transport::Raw) n.Path = opts_.path;
  n.Flow = opts_.flow;
  if (opts_.security == Security::Tls) {
    n.Security = "tls";
    n.SNI = kTestServerName;
    n.ALPN = "h2,http/1.1";
  } else if (opts_.security == Security::Reality) {
    n.Security = "reality";
    n.SNI = kTestServerName;
    n.PBK = publicKey_;
    n.SID = shortId_;
  }
  return n;
}

void VlessServer::stop() {
  if (!proc_) return;
  // The wait, at most 5 s, gives the process time to go before a caller relies on the port being
  // closed or the destructor deletes its folder.
  proc_->kill();
  proc_->waitFor(std::chrono::seconds(5));
}

void VlessServer::pause() {
  if (proc_) ::kill(static_cast<pid_t>(proc_->pid()), SIGSTOP);
}

void VlessServer::resume() {
  if (proc_) ::kill(static_cast<pid_t>(proc_->pid()), SIGCONT);
}

VlessServer::~VlessServer() {
  // A frozen process still dies of SIGKILL; no need to wake it first.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // Removal errors are dropped, since a destructor must not throw.
    std::filesystem::remove_all(dir_, ec);
  }
}

// The file is read anew on each call, so take the log after the request it should show. The name
// must match the one in serverConfig().
std::string VlessServer::accessLog() const { return platform::readFile(dir_ + "/access.log").val; }

std::string VlessServer::output() const { return platform::readFile(dir_ + "/xray.out").val; }

}  // namespace nerio::doubles
