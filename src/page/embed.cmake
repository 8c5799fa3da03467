# Turns the page into a C++ byte array (no external tools needed).
file(READ ${IN} HEX HEX)
string(LENGTH "${HEX}" LEN)
math(EXPR BYTES "${LEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ARR "${HEX}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" ARR "${ARR}")
file(WRITE ${OUT} "// Generated from index.html at build time.\n#include \"page/page.h\"\nnamespace nerio::page {\nstatic const unsigned char kData[] = {\n${ARR}0};\nstd::string_view html() { return std::string_view(reinterpret_cast<const char*>(kData), ${BYTES}); }\n}\n")
