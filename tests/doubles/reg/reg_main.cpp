// "reg" — the stand-in of the Windows registry tool. The registry lives in
// the JSON file named by NERIO_REG_FILE (see reg_store.h). Commands, with
// options written "/x" or "-x" in any letter case:
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   reg query KEY [/v NAME | /ve]
//   reg delete KEY [/v NAME | /ve] [/f]
// Output and exit codes follow the real tool: CRLF line ends; "query"
// prints a blank line, the key, then "    NAME    TYPE    VALUE" lines and
// a blank line; a missing key or value is exit code 1 with "ERROR: The
// system was unable to find the specified registry key or value." on
// standard error; bad syntax is exit code 1 with "ERROR: Invalid syntax.".
// Without /f, "add" refuses to overwrite an existing value and "delete"
// refuses to run, as the real tool does when nobody answers its prompt.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "doubles/reg/reg_store.h"

using nerio::doubles::regstore::Json;
namespace rs = nerio::doubles::regstore;

namespace {

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kDone = "The operation completed successfully.";
constexpr const char* kDefaultName = "(Default)";

int fail(const std::string& text) {
  std::cerr << text << "\r\n";
  return 1;
}

int syntax(const std::string& cmd) {
  std::cerr << "ERROR: Invalid syntax.\r\nType \"REG " << cmd << " /?\" for usage.\r\n";
  return 1;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Options {
  std::string key;
  std::optional<std::string> name;  // nothing: the whole key
  std::string type = "REG_SZ";
  std::optional<std::string> data;
  bool force = false;
  bool typeGiven = false;
};

// False on anything the real tool would call invalid syntax.
bool parse(const std::vector<std::string>& args, Options& o) {
  if (args.size() < 2) return false;
  o.key = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
    std::string opt = lower(a.substr(1));
    auto next = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (opt == "v") {
      if (o.name || !next(v) || v.empty()) return false;
      o.name = v;
    } else if (opt == "ve") {
      if (o.name) return false;
      o.name = kDefaultName;
    } else if (opt == "t") {
      if (!next(v)) return false;
      o.type = v;
      o.typeGiven = true;
    } else if (opt == "d") {
      if (!next(v)) return false;
      o.data = v;
    } else if (opt == "f") {
      o.force = true;
    } else {
      return false;
    }
  }
  return true;
}

// The stored form of DATA for TYPE; false when DATA does not fit the type.
bool encode(const std::string& type, const std::string& data, Json& out) {
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ" || type == "REG_MULTI_SZ" || type == "REG_NONE") {
    out = data;
    return true;
  }
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    std::string d = data.empty() ? "0" : data;
    int base = 10;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
      base = 16;
      d = d.substr(2);
    }
    for (char c : d)
      if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return false;
    if (d.size() > 20) return false;
    errno = 0;
    unsigned long long n = std::strtoull(d.c_str(), nullptr, base);
    if (errno != 0 || (type == "REG_DWORD" && n > 0xffffffffULL)) return false;
    out = static_cast<uint64_t>(n);
    return true;
  }
  if (type == "REG_BINARY") {
    if (data.size() % 2 != 0) return false;
    for (char c : data)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    std::string up = data;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out = up;
    return true;
  }
  return false;
}

void printValue(const std::string& name, const Json& value) {
  std::cout << "    " << name << "    " << value.value("type", "REG_SZ") << "    " << rs::display(value) << "\r\n";
}

int query(const Json& reg, const Options& o) {
  auto key = rs::findKey(reg, o.key);
  if (!key) return fail(kNotFound);
  const Json& values = reg.at(*key);
  if (o.name) {
    auto name = rs::findName(values, *o.name);
    if (!name) return fail(kNotFound);
    std::cout << "\r\n" << *key << "\r\n";
    printValue(*name, values.at(*name));
    std::cout << "\r\n";
    return 0;
  }
  std::cout << "\r\n" << *key << "\r\n";
  for (auto it = values.begin(); it != values.end(); ++it) printValue(it.key(), it.value());
  std::cout << "\r\n";
  std::string prefix = lower(*key + "\\");
  for (auto it = reg.begin(); it != reg.end(); ++it) {
    std::string k = lower(it.key());
    if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
        k.find('\\', prefix.size()) == std::string::npos)
      std::cout << it.key() << "\r\n";
  }
  return 0;
}

int add(Json& reg, const Options& o, bool& changed) {
  Json data;
  if (!encode(o.type, o.data.value_or(""), data)) return syntax("ADD");
  std::string key = rs::findKey(reg, o.key).value_or(o.key);
  if (!reg.contains(key)) reg[key] = Json::object();
  if (o.name) {
    auto existing = rs::findName(reg[key], *o.name);
    if (existing && !o.force) return fail("ERROR: Value " + *o.name + " exists and /f was not given.");
    std::string name = existing.value_or(*o.name);
    reg[key][name] = Json{{"type", o.type}, {"data", data}};
  }
  changed = true;
  std::cout << kDone << "\r\n";
  return 0;
}

int remove(Json& reg, const Options& o, bool& changed) {
  if (!o.force) return fail("ERROR: Deleting needs /f when nobody can answer the prompt.");
  auto key = rs::findKey(reg, o.key);
  if (!key) return fail(kNotFound);
  if (o.name) {
    auto name = rs::findName(reg[*key], *o.name);
    if (!name) return fail(kNotFound);
    reg[*key].erase(*name);
  } else {
    std::string prefix = lower(*key + "\\");
    std::vector<std::string> gone = {*key};
    for (auto it = reg.begin(); it != reg.end(); ++it)
      if (lower(it.key()).compare(0, prefix.size(), prefix) == 0) gone.push_back(it.key());
    for (const auto& k : gone) reg.erase(k);
  }
  changed = true;
  std::cout << kDone << "\r\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return syntax("");
  std::string cmd = lower(args[0]);
  if (cmd != "add" && cmd != "query" && cmd != "delete") return syntax("");
  std::string upperCmd = cmd == "add" ? "ADD" : cmd == "query" ? "QUERY" : "DELETE";
  Options o;
  if (!parse(args, o) || (cmd == "query" && (o.data || o.typeGiven || o.force))) return syntax(upperCmd);
  auto canon = rs::canonicalKey(o.key);
  if (!canon) return fail("ERROR: Invalid key name.");
  o.key = *canon;

  const char* file = std::getenv("NERIO_REG_FILE");
  if (!file || !*file) return fail("ERROR: NERIO_REG_FILE names no registry file.");
  // One tool run at a time changes the file, as the registry serialises.
  std::string lockPath = std::string(file) + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) flock(lockFd, LOCK_EX);

  Json reg;
  std::string why;
  if (!rs::load(file, reg, why)) return fail("ERROR: " + why);
  bool changed = false;
  int rc = cmd == "query" ? query(reg, o) : cmd == "add" ? add(reg, o, changed) : remove(reg, o, changed);
  if (changed && !rs::save(file, reg)) return fail("ERROR: Access is denied.");
  std::cout.flush();
  return rc;
}
