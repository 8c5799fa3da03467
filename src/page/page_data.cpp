// The page's bytes are pulled into the object file by the assembler, which
// keeps a ~1 MB document out of the C++ compiler's way. The build passes the
// document's path as NERIO_PAGE_FILE (and the section for read-only data
// as NERIO_PAGE_SECTION) and rebuilds this file when it changes.
#include "page/page.h"

// The trailing zero byte is not part of the page; it only keeps the end
// label inside the section.
asm(NERIO_PAGE_SECTION
    ".balign 16\n"
    ".globl kNerioPageBegin\n"
    "kNerioPageBegin:\n"
    ".incbin \"" NERIO_PAGE_FILE "\"\n"
    ".globl kNerioPageEnd\n"
    "kNerioPageEnd:\n"
    ".byte 0\n"
    ".text\n");

extern "C" const char kNerioPageBegin[];
extern "C" const char kNerioPageEnd[];

namespace nerio::page {

std::string_view html() {
  return std::string_view(kNerioPageBegin, static_cast<size_t>(kNerioPageEnd - kNerioPageBegin));
}

}  // namespace nerio::page
