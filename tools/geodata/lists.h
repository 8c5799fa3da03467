// The plain-text lists the data files are made from. A list is a run of
// sections, each opened by a "[code]" line and holding one entry a line:
//
//   # comment
//   [private]
//   10.0.0.0/8        # a comment may follow an entry
//
// Blank lines are skipped. What an entry may say depends on the file
// (geodata.cpp reads the entries); this part knows only the layout.
#pragma once

#include <string>
#include <vector>

namespace geodata {

struct Entry {
  int line = 0;
  std::string text;
};

struct Section {
  std::string code;  // upper case, as the core looks codes up
  int line = 0;
  std::vector<Entry> entries;
};

// Reads the list at `path` into *out. Returns false and says why in *err
// ("PATH:LINE: ...") for an unreadable file, an entry outside a section, a
// code with characters the core's rule syntax gives a meaning to, a code
// given twice, a section without entries, an entry with spaces inside or
// an entry given twice in one section.
bool ReadList(const std::string& path, std::vector<Section>* out, std::string* err);

}  // namespace geodata
