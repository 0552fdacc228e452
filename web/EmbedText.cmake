# Turns a text file into a C++ source that holds its bytes, with every line
# ended by CR LF (the last one too), whatever line ends the file has.
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DFUNCTION=name -DHEADER=web/x.h -P EmbedText.cmake
file(READ "${INPUT}" content)
string(REPLACE "\r\n" "\n" content "${content}")
string(REPLACE "\r" "\n" content "${content}")
string(REGEX REPLACE "\n$" "" content "${content}")
string(REPLACE "\n" "\r\n" content "${content}")
string(APPEND content "\r\n")

set(normalised "${OUTPUT}.txt")
file(WRITE "${normalised}" "${content}")
file(READ "${normalised}" hex HEX)
file(REMOVE "${normalised}")
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 16 bytes so compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")

file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT} by EmbedText.cmake; do not edit.
#include \"${HEADER}\"

namespace callerid {
namespace {
const unsigned char kBytes[${byteCount}] = {
  ${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

}  // namespace callerid
")
# Only a changed text touches the output, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
