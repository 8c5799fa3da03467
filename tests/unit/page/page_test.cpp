// The embedded page: byte-exact, current with its template and pictures,
// and self-contained.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "page/page.h"
#include "testutil/testutil.h"

namespace {

// The page's template and pictures, and the document the build assembled
// from them (tools/emblem/inline.py).
const std::string kPageDir = std::string(NERIO_TEST_SRC) + "/../src/page/";
const std::string kPageHtml = NERIO_PAGE_HTML;

std::string base64(const std::string& bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  out.resize(len);
  return out;
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

// The pictures inlined as base64 text blocks, in document order.
std::vector<std::string> inlinedPngs(std::string_view html) {
  std::vector<std::string> pngs;
  for (const char* id : {"emblemOffData", "emblemOnData"}) {
    std::string open = std::string("<script type=\"text/plain\" id=\"") + id + "\">";
    size_t at = html.find(open);
    if (at == std::string_view::npos) continue;
    at += open.size();
    size_t end = html.find("</script>", at);
    if (end == std::string_view::npos) break;
    pngs.push_back(unbase64(std::string(html.substr(at, end - at))));
  }
  return pngs;
}

// One code point from UTF-8 at `at`, which moves past it.
char32_t nextCodePoint(const std::string& s, size_t& at) {
  auto byte = [&](size_t i) { return char32_t(uint8_t(s[i])); };
  char32_t c = byte(at);
  int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  if (more) c &= 0x3F >> more;
  for (int i = 1; i <= more; ++i) c = c << 6 | (byte(at + i) & 0x3F);
  at += 1 + more;
  return c;
}

std::string hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// The generator's ASCII form: \uXXXX inside scripts, &#xHEX; elsewhere.
std::string asciiForm(const std::string& text) {
  std::string out;
  bool inScript = false;
  for (size_t at = 0; at < text.size();) {
    if (!inScript && text.compare(at, 7, "<script") == 0) inScript = true;
    if (inScript && text.compare(at, 9, "</script>") == 0) inScript = false;
    if (uint8_t(text[at]) < 0x80) {
      out += text[at++];
      continue;
    }
    char32_t c = nextCodePoint(text, at);
    if (!inScript) {
      out += "&#x" + hex(unsigned(c), 1) + ";";
    } else if (c < 0x10000) {
      out += "\\u" + hex(unsigned(c), 4);
    } else {
      c -= 0x10000;
      out += "\\u" + hex(0xD800 + unsigned(c >> 10), 4) + "\\u" + hex(0xDC00 + unsigned(c & 0x3FF), 4);
    }
  }
  return out;
}

TEST(Page, EmbedsTheDocumentByteForByte) {
  std::string file = testutil::readAll(kPageHtml);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(nerio::page::html().size(), file.size());
  EXPECT_TRUE(nerio::page::html() == file);
}

// The build assembles the page; this rebuilds it here by other means, so a
// generator that dropped, reordered or mangled anything shows up, as would
// a build that embedded a stale document.
TEST(Page, IsCurrentWithTemplateAndPictures) {
  ASSERT_EQ(sodium_init() < 0, false);
  std::string expected = testutil::readAll(kPageDir + "index.in.html");
  for (auto [mark, file] : {std::pair{"@EMBLEM_OFF@", "emblem-off.png"}, std::pair{"@EMBLEM_ON@", "emblem-on.png"}}) {
    size_t at = expected.find(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    expected.replace(at, std::string(mark).size(), base64(testutil::readAll(kPageDir + file)));
  }
  // The generator adds one notice line after the doctype.
  std::string actual(nerio::page::html());
  size_t first = actual.find('\n');
  size_t second = actual.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(actual.compare(first + 1, 4, "<!--"), 0);
  actual.erase(first + 1, second - first);
  EXPECT_TRUE(actual == asciiForm(expected)) << "the embedded page is not the template with its pictures";
}

// An ASCII document is decoded into 8-bit text; one Russian letter would
// widen the pictures' base64 along with it.
TEST(Page, IsWrittenInAsciiWithTheRussianTextsEscaped) {
  std::string_view html = nerio::page::html();
  size_t wide = 0;
  for (char c : html) wide += uint8_t(c) >= 0x80;
  EXPECT_EQ(wide, 0u);
  // "Подключено" in the script, "Меню" in an attribute.
  EXPECT_NE(html.find("\\u041F\\u043E\\u0434\\u043A\\u043B\\u044E\\u0447\\u0435\\u043D\\u043E"), std::string_view::npos);
  EXPECT_NE(html.find("title=\"&#x41C;&#x435;&#x43D;&#x44E;\""), std::string_view::npos);
}

TEST(Page, IsOneSelfContainedRussianDocument) {
  std::string_view html = nerio::page::html();
  EXPECT_EQ(html.substr(0, 15), "<!doctype html>");
  EXPECT_NE(html.find("<html lang=\"ru\">"), std::string_view::npos);
  EXPECT_NE(html.find("<title>Nerio</title>"), std::string_view::npos);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string_view::npos);
  // Nothing is fetched from elsewhere: no stylesheet, script or picture by
  // address, no font or image by URL from the style sheet.
  for (const char* outside : {"<link", "src=\"http", "src=\"//", "@import", "url(http", "url(//", "<iframe"})
    EXPECT_EQ(html.find(outside), std::string_view::npos) << outside;
}

TEST(Page, InlinesTwoEmblemPicturesOfTheRightShape) {
  ASSERT_EQ(sodium_init() < 0, false);
  std::vector<std::string> pngs = inlinedPngs(nerio::page::html());
  ASSERT_EQ(pngs.size(), 2u);
  for (const std::string& png : pngs) {
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 480u);
    EXPECT_EQ(be32(png, 20), 469u);
    EXPECT_EQ(uint8_t(png[24]), 8) << "bit depth";
    EXPECT_EQ(uint8_t(png[25]), 6) << "colour type RGBA";
    EXPECT_LT(png.size(), 400u * 1024);
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
  EXPECT_NE(pngs[0], pngs[1]);
}

}  // namespace
