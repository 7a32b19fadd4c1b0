# The table of Unicode's simple case folding for --fold, made at configure
# time from Unicode's data file CaseFolding.txt (Debian's unicode-data
# package), its lines of status C and S, into case_folding.cpp in the
# build directory (see src/core/case_folding.hpp).  Without the file the
# table is empty, --fold then fails with a message, and CMake says so.
# case_folding_empty.cpp always holds the empty table, for the test of
# that message.
set(WORDFREQ_CASE_FOLDING /usr/share/unicode/CaseFolding.txt CACHE FILEPATH
    "Unicode's CaseFolding.txt, from which --fold's table is made")

# Writes FILE, the table's definition, from the initializers in PAIRS
# ("{0x41, 0x61}," ... ), which may be empty.
function(wordfreq_write_case_folding file pairs)
  if(pairs STREQUAL "")
    set(table "}  // namespace\n\nconst std::span<const Fold_pair> case_folding{};")
  else()
    set(table "constexpr Fold_pair pairs[] = {\n${pairs}\n};\n}  // namespace\n\nconst std::span<const Fold_pair> case_folding{pairs};")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT [[
// Made by CMake (cmake/CaseFolding.cmake) from @WORDFREQ_CASE_FOLDING@.
#include "core/case_folding.hpp"

namespace wordfreq {
namespace {

@table@

}  // namespace wordfreq
]] @ONLY)
endfunction()

set(pairs "")
if(EXISTS "${WORDFREQ_CASE_FOLDING}")
  file(STRINGS "${WORDFREQ_CASE_FOLDING}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
  list(TRANSFORM lines REPLACE "^([0-9A-F]+); [CS]; ([0-9A-F]+);.*" "    {0x\\1, 0x\\2},")
  list(LENGTH lines size)
  list(JOIN lines "\n" pairs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${WORDFREQ_CASE_FOLDING}")
  message(STATUS "--fold: ${size} simple case foldings from ${WORDFREQ_CASE_FOLDING}")
else()
  message(NOTICE "Unicode's CaseFolding.txt was not found at ${WORDFREQ_CASE_FOLDING}, so --fold is left out "
    "(it then fails with a message). To build it, run tests/install-deps (or install Debian's unicode-data) "
    "or set -DWORDFREQ_CASE_FOLDING=FILE, and configure again.")
endif()
wordfreq_write_case_folding(${CMAKE_CURRENT_BINARY_DIR}/case_folding.cpp "${pairs}")
wordfreq_write_case_folding(${CMAKE_CURRENT_BINARY_DIR}/case_folding_empty.cpp "")
