/*
 * Reads a list file line by line into sections of entries, each kept with its line number so that
 * the builders in geodata.cpp can point at the line they reject. A line is stripped of its comment
 * and outer blanks, then either opens a section or joins the latest one. The first error ends the
 * read with a message in *err, and *out is assigned only after the whole file has passed.
 */
#include "lists.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace geodata {
namespace {

// Dropping '\r' matters because the file is opened in binary mode and getline leaves it at the end
// of CRLF lines.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The core reads "geoip:!ru" as a negation, "geosite:x@attr" as a filter
// and "ext:file:code" as another file, and compares a code's length as one
// byte; a code is therefore kept to letters, digits, '-' and '_'.
bool ValidCode(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool ReadList(const std::string& path, std::vector<Section>* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<Section> sections;
  std::set<std::string> codes;
  std::set<std::string> seen;  // entries of the current section
  auto where = [&](int line) { return path + ":" + std::to_string(line) + ": "; };
  // Has to run before the next section is pushed and once more after the last line, since it looks
  // only at the latest section. With no section yet it passes.
  auto close_section = [&]() {
    if (!sections.empty() && sections.back().entries.empty()) {
      *err = where(sections.back().line) + "section [" + sections.back().code + "] has no entries";
      return false;
    }
    return true;
  };

  std::string raw;
  for (int line = 1; std::getline(in, raw); ++line) {
    // A comment starts a line or follows blanks, so "#" inside an entry
    // (a regular expression, say) is left alone.
    std::string text = raw;
    // For "a#b # note" the first '#' follows 'a' and stays; the second follows a blank, so "a#b "
    // is left for Trim.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
        text.resize(i);
        break;
      }
    }
    text = Trim(text);
    if (text.empty()) continue;

    if (text.front() == '[') {
      // "[ru]" gives "ru"; a missing bracket gives an empty code, which ValidCode refuses.
      std::string code = text.size() >= 2 && text.back() == ']' ? text.substr(1, text.size() - 2) : "";
      if (!ValidCode(code)) {
        *err = where(line) + "\"" + text + "\" is not a section line: write [code], the code of letters, digits, '-' and '_'";
        return false;
      }
      if (!close_section()) return false;
      code = Upper(code);
      // Compared after upper-casing, so [ru] and [RU] collide.
      if (!codes.insert(code).second) {
        *err = where(line) + "section [" + code + "] is given twice";
        return false;
      }
      sections.push_back(Section{code, line, {}});
      // Duplicates count within one section only; another may repeat the entry.
      seen.clear();
      continue;
    }
    if (sections.empty()) {
      *err = where(line) + "\"" + text + "\" comes before the first [code] line";
      return false;
    }
    if (text.find_first_of(" \t") != std::string::npos) {
      *err = where(line) + "\"" + text + "\" is malformed: one entry a line, without spaces";
      return false;
    }
    // Compares the text as written: "example.ru" and "domain:example.ru" both pass.
    if (!seen.insert(text).second) {
      *err = where(line) + "\"" + text + "\" is given twice in [" + sections.back().code + "]";
      return false;
    }
    sections.back().entries.push_back(Entry{line, text});
  }
  // getline also stops on a read error, which would otherwise pass for the end of a shorter list.
  if (in.bad()) {
    *err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!close_section()) return false;
  if (sections.empty()) {
    *err = path + ": no [code] section";
    return false;
  }
  *out = std::move(sections);
  return true;
}

}  // namespace geodata
