// Makes the proxy core's data files from our own lists:
//
//   geodata geoip   [--db FILE] [--db6 FILE] [--text] LIST OUT
//   geodata geosite [--text] LIST OUT
//
// The files hold the messages GeoIPList and GeoSiteList of the core's
// router (app/router/config.proto in the core's module); a routing rule
// "geoip:ru" or "geosite:category-ru" names one of their entries by its
// code, which the core upper-cases before looking, so codes are written in
// upper case.
//
// A geoip list entry is a CIDR block, or "country:XX" for every range that
// the country databases (IPv4 from --db, IPv6 from --db6; Debian's
// geoip-database by default) give to XX. Each code's blocks are joined
// where they touch and cut into the fewest CIDR blocks.
//
// A geosite list entry uses the core's own rule prefixes: "example.ru" or
// "domain:example.ru" for the name and its subdomains, "full:" for the
// exact name, "keyword:" for a part of a name, "regexp:" for a regular
// expression.
//
// --text writes "CODE<TAB>ENTRY" lines instead of the binary file, for
// review and for tests; OUT "-" is standard output. OUT is replaced only once everything was read and
// written: on any error it stays as it was, and the exit status is 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cidr.h"
#include "country_db.h"
#include "lists.h"
#include "wire.h"

namespace geodata {
namespace {

struct Options {
  std::string command, list, out;
  std::string db = "/usr/share/GeoIP/GeoIP.dat";
  std::string db6 = "/usr/share/GeoIP/GeoIPv6.dat";
  bool text = false;
};

// What one file's entries became: the file's bytes and a line per code.
struct Built {
  std::string payload;
  std::string summary;
};

std::string Where(const Options& o, int line) { return o.list + ":" + std::to_string(line) + ": "; }

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool BuildGeoip(const Options& o, const std::vector<Section>& sections, Built* b, std::string* err) {
  for (const Section& s : sections) {
    std::vector<Range> v4, v6;
    for (const Entry& e : s.entries) {
      if (StartsWith(e.text, "country:")) {
        std::string code = e.text.substr(8);
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::vector<Range> r4, r6;
        if (!CountryRanges(o.db, 32, code, &r4, err) || !CountryRanges(o.db6, 128, code, &r6, err)) {
          *err = Where(o, e.line) + *err;
          return false;
        }
        if (r4.empty() && r6.empty()) {
          *err = Where(o, e.line) + "the country databases give no address to \"" + code + "\"";
          return false;
        }
        v4.insert(v4.end(), r4.begin(), r4.end());
        v6.insert(v6.end(), r6.begin(), r6.end());
        continue;
      }
      int bits = 0;
      Cidr c;
      if (!ParseCidr(e.text, &bits, &c, err)) {
        *err = Where(o, e.line) + *err;
        return false;
      }
      (bits == 32 ? v4 : v6).push_back(ToRange(c, bits));
    }

    std::string entry;
    wire::Bytes(entry, 1, s.code);  // first: the core finds an entry by its opening bytes
    size_t count[2] = {0, 0};
    for (int bits : {32, 128}) {
      for (const Range& r : Merge(bits == 32 ? v4 : v6)) {
        for (const Cidr& c : ToCidrs(r, bits)) {
          ++count[bits == 128];
          if (o.text) {
            b->payload += s.code + "\t" + Format(c, bits) + "\n";
            continue;
          }
          std::string cidr;
          wire::Bytes(cidr, 1, AddressBytes(c.base, bits));
          wire::Uint(cidr, 2, static_cast<uint64_t>(c.prefix));
          wire::Bytes(entry, 2, cidr);
        }
      }
    }
    if (!o.text) wire::Bytes(b->payload, 1, entry);
    b->summary += "  " + s.code + ": " + std::to_string(count[0]) + " IPv4 and " + std::to_string(count[1]) +
                  " IPv6 blocks\n";
  }
  return true;
}

// A host name as the core compares it: lower case (it lower-cases the name
// it routes, so an upper-case entry would never match), labels of letters,
// digits and inner hyphens, at most 63 bytes each.
bool ValidName(const std::string& name, std::string* why) {
  if (name.empty() || name.size() > 253) {
    *why = "a name of 1 to 253 characters";
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      *why = "labels of 1 to 63 characters, not starting or ending with '-'";
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        *why = "lower-case letters, digits, '-' and '.' only (IDN names in their xn-- form)";
        return false;
      }
    }
    start = dot + 1;
  }
  return true;
}

bool BuildGeosite(const Options& o, const std::vector<Section>& sections, Built* b, std::string* err) {
  // The core's Domain.Type values, under the prefixes its rules use.
  struct Kind {
    const char* prefix;
    int type;
  };
  static const Kind kKinds[] = {{"keyword:", 0}, {"regexp:", 1}, {"domain:", 2}, {"full:", 3}};

  for (const Section& s : sections) {
    std::string entry;
    wire::Bytes(entry, 1, s.code);
    for (const Entry& e : s.entries) {
      int type = 2;  // a bare name: the name and its subdomains
      std::string value = e.text;
      for (const Kind& k : kKinds) {
        if (StartsWith(e.text, k.prefix)) {
          type = k.type;
          value = e.text.substr(std::strlen(k.prefix));
          break;
        }
      }
      std::string why;
      if (value.empty()) {
        *err = Where(o, e.line) + "\"" + e.text + "\" has nothing after its prefix";
        return false;
      }
      if ((type == 2 || type == 3) && !ValidName(value, &why)) {
        *err = Where(o, e.line) + "\"" + e.text + "\" is not a host name: write " + why;
        return false;
      }
      if (type == 0 && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
        *err = Where(o, e.line) + "\"" + e.text + "\" is not a part of a host name: write lower-case letters, digits, '-' and '.'";
        return false;
      }
      if (o.text) {
        static const char* kNames[] = {"keyword", "regexp", "domain", "full"};
        b->payload += s.code + "\t" + kNames[type] + ":" + value + "\n";
        continue;
      }
      std::string domain;
      wire::Uint(domain, 1, static_cast<uint64_t>(type));
      wire::Bytes(domain, 2, value);
      wire::Bytes(entry, 2, domain);
    }
    if (!o.text) wire::Bytes(b->payload, 1, entry);
    b->summary += "  " + s.code + ": " + std::to_string(s.entries.size()) + " names\n";
  }
  return true;
}

// Writes beside OUT and renames, so that OUT is either the old file or the
// whole new one. "-" is standard output. Anything but a regular file at
// OUT (a device, a link) is refused rather than replaced.
bool WriteFile(const std::string& out, const std::string& bytes, std::string* err) {
  if (out == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      *err = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  struct stat st;
  if (lstat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *err = out + " exists and is not a regular file; write to a file, or to - for standard output";
    return false;
  }
  std::string tmp = out + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    *err = "cannot write beside " + out + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  bool ok = done == bytes.size() && fchmod(fd, 0644) == 0;
  if (!ok) saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(tmp.c_str(), out.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *err = "cannot write " + out + ": " + std::strerror(saved);
  }
  return ok;
}

constexpr char kUsage[] =
    "usage: geodata geoip [--db FILE] [--db6 FILE] [--text] LIST OUT\n"
    "       geodata geosite [--text] LIST OUT\n";

// Returns false for a command line that is not one of the two forms.
bool ParseArgs(int argc, char** argv, Options* o) {
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      o->text = true;
    } else if ((a == "--db" || a == "--db6") && i + 1 < argc) {
      (a == "--db" ? o->db : o->db6) = argv[++i];
    } else if (StartsWith(a, "--")) {
      return false;
    } else {
      plain.push_back(a);
    }
  }
  if (plain.size() != 3 || (plain[0] != "geoip" && plain[0] != "geosite")) return false;
  o->command = plain[0];
  o->list = plain[1];
  o->out = plain[2];
  return true;
}

int Run(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Section> sections;
  Built b;
  std::string err;
  bool ok = ReadList(o.list, &sections, &err) &&
            (o.command == "geoip" ? BuildGeoip(o, sections, &b, &err) : BuildGeosite(o, sections, &b, &err)) &&
            WriteFile(o.out, b.payload, &err);
  if (!ok) {
    std::fprintf(stderr, "geodata: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "geodata: wrote %s (%zu bytes)\n%s", o.out.c_str(), b.payload.size(), b.summary.c_str());
  return 0;
}

}  // namespace
}  // namespace geodata

int main(int argc, char** argv) { return geodata::Run(argc, argv); }
