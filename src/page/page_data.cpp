// The page's bytes are pulled into the object file by the assembler, which
// keeps a ~1 MB document out of the C++ compiler's way. The build passes the
// document's path as NERIO_PAGE_FILE (and the section for read-only data
// as NERIO_PAGE_SECTION) and rebuilds this file when it changes.
#include "page/page.h"

// The trailing zero byte is not part of the page; it only keeps the end
// label inside the section.
asm(NERIO_PAGE_SECTION
    ".balign 16\n"
    ".globl nerio_page_begin\n"
    "nerio_page_begin:\n"
    ".incbin \"" NERIO_PAGE_FILE "\"\n"
    ".globl nerio_page_end\n"
    "nerio_page_end:\n"
    ".byte 0\n"
    ".text\n");

extern "C" const char nerio_page_begin[];
extern "C" const char nerio_page_end[];

namespace nerio::page {

std::string_view html() {
  return std::string_view(nerio_page_begin, static_cast<size_t>(nerio_page_end - nerio_page_begin));
}

}  // namespace nerio::page
