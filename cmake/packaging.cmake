# Installing bidclean as a system tool, and its Debian package.
#
# Only the programs and their manual pages are installed; the library, the
# tests and the tools that make stores stay in the build tree. The report is
# installed when it is built (it needs nlohmann_json).

include(GNUInstallDirs)

# The page is installed gzip-compressed, as Debian's packages carry theirs.
# -n leaves the name and time out of the header, so that the same page always
# gives the same bytes.
find_program(BIDCLEAN_GZIP gzip REQUIRED)
set(bidclean_man_dir ${PROJECT_BINARY_DIR}/man)
set(bidclean_pages bidclean)
if(BIDCLEAN_REPORT)
  list(APPEND bidclean_pages bidclean-report)
endif()
set(bidclean_man_gzs)
foreach(page IN LISTS bidclean_pages)
  set(gz ${bidclean_man_dir}/${page}.1.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}.1 ${bidclean_man_dir}/${page}.1
    COMMAND ${BIDCLEAN_GZIP} -9nf ${bidclean_man_dir}/${page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    COMMENT "Compressing the manual page ${page}.1"
    VERBATIM)
  list(APPEND bidclean_man_gzs ${gz})
endforeach()
add_custom_target(man_page ALL DEPENDS ${bidclean_man_gzs})

install(TARGETS bidclean RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BIDCLEAN_REPORT)
  install(TARGETS bidclean-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${bidclean_man_gzs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bidclean)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bidclean maintainers <bidclean@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "clean a bulletin-board station's BID list")
set(CPACK_PACKAGE_DESCRIPTION
    "bidclean keeps in a station's BID list ZELKO.BID only the identifiers of
the messages still in its message store nebrika.dms, in the order of the
store, and drops the rest. It is meant to run as a nightly job in the
station's data directory.

The new list is written beside the old one, synced and renamed over it in
one step, so the list is never lost nor replaced by a shortened one.

bidclean-report tells, changing nothing, what a run would keep and drop,
and warns of runs that would empty the list.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ runtime) are read from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
