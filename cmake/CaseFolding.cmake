# The table of Unicode's simple case folding for --fold, made at configure
# time from Unicode's data file CaseFolding.txt (Debian's unicode-data
# package), its lines of status C and S, into case_folding.cpp in the
# build directory (see src/core/case_folding.hpp).  Without the file the
# table is empty, --fold then fails with a message, and CMake says so.
set(WORDFREQ_CASE_FOLDING /usr/share/unicode/CaseFolding.txt CACHE FILEPATH
    "Unicode's CaseFolding.txt, from which --fold's table is made")
set(wordfreq_case_folding_pairs "")
if(EXISTS "${WORDFREQ_CASE_FOLDING}")
  file(STRINGS "${WORDFREQ_CASE_FOLDING}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
  list(TRANSFORM lines REPLACE "^([0-9A-F]+); [CS]; ([0-9A-F]+);.*" "    {0x\\1, 0x\\2},")
  list(LENGTH lines wordfreq_case_folding_size)
  list(JOIN lines "\n" wordfreq_case_folding_pairs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${WORDFREQ_CASE_FOLDING}")
  message(STATUS "--fold: ${wordfreq_case_folding_size} simple case foldings from ${WORDFREQ_CASE_FOLDING}")
  set(wordfreq_case_folding_table [[
constexpr Fold_pair pairs[] = {
@wordfreq_case_folding_pairs@
};
}  // namespace

const std::span<const Fold_pair> case_folding{pairs};]])
else()
  message(NOTICE "Unicode's CaseFolding.txt was not found at ${WORDFREQ_CASE_FOLDING}, so --fold is left out "
    "(it then fails with a message). To build it, run tests/install-deps (or install Debian's unicode-data) "
    "or set -DWORDFREQ_CASE_FOLDING=FILE, and configure again.")
  set(wordfreq_case_folding_table [[
}  // namespace

const std::span<const Fold_pair> case_folding{};]])
endif()
string(CONFIGURE "${wordfreq_case_folding_table}" wordfreq_case_folding_table @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/case_folding.cpp CONTENT [[
// Made by CMake (cmake/CaseFolding.cmake) from @WORDFREQ_CASE_FOLDING@.
#include "core/case_folding.hpp"

namespace wordfreq {
namespace {

@wordfreq_case_folding_table@

}  // namespace wordfreq
]] @ONLY)
