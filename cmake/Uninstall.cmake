# The uninstall.  cmake --install lists what it installed in the build's
# install_manifest.txt, anew each time, so the list of one install into a
# prefix is lost at the next into any prefix.  So each install records in
# the prefix itself, in WORDFREQ_INSTALL_RECORD, the files it put there and
# the folders it made, added to what the installs before it recorded there;
# build/uninstall.cmake (from cmake/uninstall.cmake.in) removes them all.
# No record is made under DESTDIR, where a package is staged: its package
# manager removes what it installed.
set(WORDFREQ_INSTALL_RECORD ${CMAKE_INSTALL_DOCDIR}/installed.txt)

# wordfreq_install_record(BEGIN FOLDER...), before the install rules: of
# the FOLDERs the install puts files in (relative to the prefix) and their
# parents, those that do not exist yet, and which the install will make.
# wordfreq_install_record(END), after them: the record written.
function(wordfreq_install_record when)
  if(when STREQUAL BEGIN)
    install(CODE "set(wordfreq_install_folders \"${ARGN}\")")
    install(CODE [[
      set(wordfreq_made "")
      if("$ENV{DESTDIR}" STREQUAL "")
        foreach(folder IN LISTS wordfreq_install_folders)
          set(path "${CMAKE_INSTALL_PREFIX}/${folder}")
          while(NOT IS_DIRECTORY "${path}")
            list(APPEND wordfreq_made "${path}")
            get_filename_component(path "${path}" DIRECTORY)
          endwhile()
        endforeach()
      endif()
    ]])
  else()
    install(CODE "set(wordfreq_install_record \"${WORDFREQ_INSTALL_RECORD}\")")
    install(CODE [[
      if("$ENV{DESTDIR}" STREQUAL "")
        # One line an entry, relative to the prefix; a folder's ends in /.
        set(record "${CMAKE_INSTALL_PREFIX}/${wordfreq_install_record}")
        set(entries "${wordfreq_install_record}")
        if(EXISTS "${record}")
          file(STRINGS "${record}" entries)
        endif()
        foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
          file(RELATIVE_PATH path "${CMAKE_INSTALL_PREFIX}" "${path}")
          list(APPEND entries "${path}")
        endforeach()
        foreach(path IN LISTS wordfreq_made)
          file(RELATIVE_PATH path "${CMAKE_INSTALL_PREFIX}" "${path}")
          if(path STREQUAL "")
            set(path .)
          endif()
          list(APPEND entries "${path}/")
        endforeach()
        list(REMOVE_DUPLICATES entries)
        list(SORT entries)
        list(JOIN entries "\n" entries)
        message(STATUS "Recording: ${record}")
        file(WRITE "${record}" "${entries}\n")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${record}")
      endif()
    ]])
  endif()
endfunction()

configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in uninstall.cmake @ONLY)
