# Installing bidclean as a system tool, and its Debian package.
#
# The programs, their manual pages and the package's documents (copyright,
# changelog, the nightly job's examples) are installed; the library, the
# tests and the tools that make stores stay in the build tree. The report is
# installed when it is built (it needs nlohmann_json).

include(GNUInstallDirs)

set(BIDCLEAN_MAINTAINER "bidclean maintainers <bidclean@example.org>"
    CACHE STRING "The package's maintainer, as \"Name <mail address>\"")

# The version is set once, in project(); the manual pages' footers and the
# newest entry of NEWS.md must name it, or the package would say two things.
string(REPLACE "." "\\." bidclean_version_re ${PROJECT_VERSION})
foreach(page bidclean.1 bidclean-report.1 bidclean-nightly.8)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} title REGEX "^\\.TH ")
  if(NOT title MATCHES " \"bidclean ${bidclean_version_re}\" ")
    message(FATAL_ERROR "man/${page}: the .TH line must name \"bidclean ${PROJECT_VERSION}\", "
                        "the version in CMakeLists.txt; it is: ${title}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md news_versions REGEX "^## ")
list(GET news_versions 0 newest)
if(NOT newest MATCHES "^## ${bidclean_version_re} ")
  message(FATAL_ERROR "NEWS.md: the newest entry must be for ${PROJECT_VERSION}, the version in "
                      "CMakeLists.txt; it is: ${newest}")
endif()

# The page is installed gzip-compressed, as Debian's packages carry theirs.
# -n leaves the name and time out of the header, so that the same page always
# gives the same bytes.
find_program(BIDCLEAN_GZIP gzip REQUIRED)
set(bidclean_man_dir ${PROJECT_BINARY_DIR}/man)
# Each page with its section: the programs in 1, the nightly job in 8.
set(bidclean_pages bidclean.1 bidclean-nightly.8)
if(BIDCLEAN_REPORT)
  list(APPEND bidclean_pages bidclean-report.1)
endif()
set(bidclean_man_gzs)
set(bidclean_man8_gzs)
foreach(page IN LISTS bidclean_pages)
  set(gz ${bidclean_man_dir}/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${bidclean_man_dir}/${page}
    COMMAND ${BIDCLEAN_GZIP} -9nf ${bidclean_man_dir}/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  if(page MATCHES "\\.8$")
    list(APPEND bidclean_man8_gzs ${gz})
  else()
    list(APPEND bidclean_man_gzs ${gz})
  endif()
endforeach()
add_custom_target(man_page ALL DEPENDS ${bidclean_man_gzs} ${bidclean_man8_gzs})

# The copyright file from LICENSE and the changelog from NEWS.md, where
# Debian's tools look for them.
set(bidclean_doc_dir ${PROJECT_BINARY_DIR}/doc)
add_custom_command(
  OUTPUT ${bidclean_doc_dir}/copyright ${bidclean_doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bidclean_doc_dir}
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
          -DNEWS=${PROJECT_SOURCE_DIR}/NEWS.md -DOUT_DIR=${bidclean_doc_dir}
          -DPACKAGE=${PROJECT_NAME} -DMAINTAINER=${BIDCLEAN_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake
  COMMAND ${BIDCLEAN_GZIP} -9nf ${bidclean_doc_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md
          ${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake
  COMMENT "Writing the copyright file and the changelog"
  VERBATIM)
add_custom_target(package_docs ALL
                  DEPENDS ${bidclean_doc_dir}/copyright ${bidclean_doc_dir}/changelog.gz)

install(TARGETS bidclean RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BIDCLEAN_REPORT)
  install(TARGETS bidclean-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${bidclean_man_gzs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${bidclean_man8_gzs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${bidclean_doc_dir}/copyright ${bidclean_doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The nightly job, for cron or for systemd; the sysop copies and edits them.
install(PROGRAMS packaging/bidclean-nightly DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/bidclean.service packaging/bidclean.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bidclean)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BIDCLEAN_MAINTAINER})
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
