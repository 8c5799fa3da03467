/*
 * Runs a real v2ray process as a VLESS-over-WebSocket server that tests can connect to. A start
 * finds the binary, settles the port, makes a private temporary folder, fills it with certificates
 * (with TLS) and a JSON configuration, launches the process there and polls the port until it
 * answers. The returned object owns both process and folder, so destroying it, even halfway
 * through a failed start, cleans up whatever had been made by then. Logs are read back from files
 * in that folder, whose names must agree between the code that writes them and the code that reads
 * them.
 */
#include "doubles/v2ray/vless_server.h"

#include <signal.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nerio::doubles {

namespace {

// The first executable named `name` on the search path; "" when none.
std::string findOnPath(const std::string& name) {
  for (const std::string& dir : base::split(platform::env("PATH"), ":")) {
    if (dir.empty()) continue;
    // An empty entry in the list was skipped above, so the current directory is not searched
    // through it. Directories usually carry execute bits too, hence the regular-file test; stat
    // follows symbolic links, so a link to a binary counts.
    std::string p = dir + "/" + name;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return p;
  }
  return "";
}

// `args` must not be empty: its first element, the openssl subcommand, names the failed step in
// the error.
base::Error openssl(const std::vector<std::string>& args) {
  platform::ToolResult r = platform::runTool("openssl", args);
  if (r.err) return base::Error::New("openssl " + args[0] + ": " + r.err.str() + ": " + base::trim(r.output));
  return {};
}

base::Json serverConfig(const VlessServerOptions& o, const TestCerts& certs, const std::string& dir) {
  base::Json stream = {{"network", "ws"}, {"wsSettings", {{"path", o.wsPath}}}};
  if (o.tls) {
    stream["security"] = "tls";
    // One certificate still has to be a JSON list, so the array is built explicitly.
    base::Json cert = {{"certificateFile", certs.certFile}, {"keyFile", certs.keyFile}};
    stream["tlsSettings"] = {{"certificates", base::Json::array({cert})}};
  }
  return {
      {"log", {{"loglevel", "warning"}, {"access", dir + "/access.log"}, {"error", dir + "/error.log"}}},
      {"inbounds",
       {{{"listen", o.host},
         {"port", o.port},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", o.uuid}}}}, {"decryption", "none"}}},
         {"streamSettings", stream}}}},
      {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}},
  };
}

}  // namespace

std::string xrayShimPath() { return NERIO_XRAY_SHIM; }

base::Result<TestCerts> makeTestCerts(const std::string& dir, const std::string& dnsName, const std::string& ip) {
  TestCerts c{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  if (base::Error e = platform::writeFile(ext, "subjectAltName=DNS:" + dnsName + ",IP:" + ip +
                                                   "\nextendedKeyUsage=serverAuth\n"
                                                   "basicConstraints=critical,CA:FALSE\n"
                                                   "keyUsage=critical,digitalSignature\n"))
    return {{}, e};
  // "-nodes" leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", c.caFile, "-days", "2", "-subj", "/CN=Nerio Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> req = {"req", "-new"};
  req.insert(req.end(), ecKey.begin(), ecKey.end());
  req.insert(req.end(), {"-keyout", c.keyFile, "-out", csr, "-subj", "/CN=" + dnsName});
  std::vector<std::string> sign = {"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey, "-CAcreateserial",
                                   "-out", c.certFile, "-days", "2", "-extfile", ext};
  // The order matters: signing reads the CA certificate and key from the first command and the
  // request from the second.
  for (const auto* args : {&ca, &req, &sign})
    if (base::Error e = openssl(*args)) return {{}, e};
  return {c, {}};
}

base::Result<std::unique_ptr<VlessServer>> VlessServer::start(const VlessServerOptions& opts) {
  std::string v2ray = findOnPath("v2ray");
  if (v2ray.empty()) return {nullptr, base::Error::New("v2ray is not on the search path")};
  std::unique_ptr<VlessServer> s(new VlessServer());
  s->opts_ = opts;
  // The chosen port is stored in the object's own copy of the options, so the configuration, the
  // polling below and port() all agree.
  if (s->opts_.port == 0) s->opts_.port = freePort(opts.host);
  if (s->opts_.port == 0) return {nullptr, base::Error::New("no free port on " + opts.host)};
  std::string tmpl = platform::tempDir() + "/nerio-vless-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `tmpl` holds the real path only after this call.
  if (!mkdtemp(tmpl.data())) return {nullptr, base::Error::New("cannot make a temporary folder")};
  s->dir_ = tmpl;
  if (opts.tls) {
    auto certs = makeTestCerts(s->dir_, kTestServerName, opts.host);
    if (!certs.ok()) return {nullptr, certs.err};
    s->certs_ = certs.val;
  }
  std::string config = s->dir_ + "/server.json";
  if (base::Error e = platform::writeFile(config, base::dumpJson(serverConfig(s->opts_, s->certs_, s->dir_), 2)))
    return {nullptr, e};
  platform::ProcessSpec procSpec;
  procSpec.exe = v2ray;
  procSpec.args = {"-config", config};
  procSpec.workDir = s->dir_;
  procSpec.outputFile = s->dir_ + "/v2ray.out";
  auto proc = platform::startProcess(procSpec);
  if (!proc.ok()) return {nullptr, proc.err};
  s->proc_ = proc.val;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waitForPort(s->opts_.host, s->opts_.port, std::chrono::milliseconds(100))) {
    // The exit check ends the wait early when v2ray rejects its configuration. The output is read
    // into the error before `s` is destroyed and its folder removed.
    if (s->proc_->exited() || std::chrono::steady_clock::now() > deadline)
      return {nullptr, base::Error::New("v2ray did not open " + joinHostPort(s->opts_.host, s->opts_.port) + ": " +
                                        base::trim(s->output()))};
  }
  return {std::move(s), {}};
}

void VlessServer::stop() {
  if (!proc_) return;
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
  // An empty `dir_` means the start failed before the folder was made. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string VlessServer::accessLog() const { return platform::readFile(dir_ + "/access.log").val; }

std::string VlessServer::output() const { return platform::readFile(dir_ + "/v2ray.out").val; }

}  // namespace nerio::doubles
