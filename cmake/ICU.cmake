# wordfreq-parallel --words and wordfreq-merge --words: ICU's word break
# iterator (src/core/segment.hpp), linked into those two programs alone,
# where it is found (Debian: libicu-dev).  Without it --words is left out,
# and then refused with a message that names the package.  The target
# wordfreq_icu carries ICU and WORDFREQ_HAVE_ICU to what links it, the
# tests included; WORDFREQ_HAVE_ICU tells CMake whether it exists.
find_package(ICU COMPONENTS uc data)
set(WORDFREQ_HAVE_ICU ${ICU_FOUND})
if(ICU_FOUND)
  add_library(wordfreq_icu INTERFACE)
  target_link_libraries(wordfreq_icu INTERFACE ICU::uc ICU::data)
  target_compile_definitions(wordfreq_icu INTERFACE WORDFREQ_HAVE_ICU=1)
  target_link_libraries(wordfreq-parallel PRIVATE wordfreq_icu)
  target_link_libraries(wordfreq-merge PRIVATE wordfreq_icu)
  message(STATUS "--words: ICU ${ICU_VERSION}")
else()
  message(NOTICE "ICU was not found, so --words is left out of wordfreq-parallel and wordfreq-merge (it then fails with a message). "
    "To build it, run tests/install-deps (or install Debian's libicu-dev) and configure again.")
endif()
