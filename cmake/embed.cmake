# Turns one asset file into a C++ source: plim::assets::<ID> as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; edit the asset, not this file.\n#include <string_view>\nnamespace plim::assets {\nnamespace { constexpr char data[] = {${bytes} 0}; }\nextern const std::string_view ${ID};\nconst std::string_view ${ID}{data, ${size}};\n}\n")
