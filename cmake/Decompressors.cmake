# wordfreq-parallel -z and wordfreq-merge -z: a library for each
# compressed format, each used where it is found (src/input/gzip.hpp, zstd.hpp, xz.hpp, bzip2.hpp).  A format whose library is
# missing is left out, and -z then refuses its files by name.
# WORDFREQ_FORMATS lists the formats built, for the tests.
set(WORDFREQ_DECOMPRESSORS)
set(WORDFREQ_FORMATS)
set(wordfreq_left_out)
foreach(entry
    "ISAL|isa-l/igzip_lib.h|isal|gzip|gzip (ISA-L: libisal-dev)"
    "ZSTD|zstd.h|zstd|zstd|zstd (libzstd-dev)"
    "LZMA|lzma.h|lzma|xz|xz (liblzma-dev)"
    "BZ2|bzlib.h|bz2|bzip2|bzip2 (libbz2-dev)")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 key)
  list(GET entry 1 header)
  list(GET entry 2 library)
  list(GET entry 3 format)
  list(GET entry 4 what)
  find_path(WORDFREQ_${key}_INCLUDE_DIR ${header})
  find_library(WORDFREQ_${key}_LIBRARY ${library})
  if(WORDFREQ_${key}_INCLUDE_DIR AND WORDFREQ_${key}_LIBRARY)
    foreach(target wordfreq-parallel wordfreq-merge)
      target_include_directories(${target} SYSTEM PRIVATE ${WORDFREQ_${key}_INCLUDE_DIR})
      target_link_libraries(${target} PRIVATE ${WORDFREQ_${key}_LIBRARY})
    endforeach()
    list(APPEND WORDFREQ_DECOMPRESSORS WORDFREQ_HAVE_${key}=1)
    list(APPEND WORDFREQ_FORMATS ${format})
  else()
    list(APPEND wordfreq_left_out "${what}")
  endif()
endforeach()
target_compile_definitions(wordfreq-parallel PRIVATE ${WORDFREQ_DECOMPRESSORS})
target_compile_definitions(wordfreq-merge PRIVATE ${WORDFREQ_DECOMPRESSORS})
if(wordfreq_left_out)
  list(JOIN wordfreq_left_out ", " wordfreq_left_out)
  message(NOTICE "wordfreq-parallel -z and wordfreq-merge -z are built without these formats, whose libraries were not found: ${wordfreq_left_out}. "
    "Their files are refused under -z, by name. tests/install-deps installs the libraries; then configure again.")
endif()
