# Installing bidclean as a system tool, and its Debian package.
#
# The programs, the nightly job, its systemd units, the manual pages and the
# package's documents (copyright, changelog, NEWS.Debian, a README, a cron
# example) are installed, and the package's maintainer scripts go with it;
# the library, the tests and the tools that make stores stay in the build
# tree. The report is installed when it is built (it needs nlohmann_json).

include(GNUInstallDirs)

set(BIDCLEAN_MAINTAINER "bidclean maintainers <bidclean@example.org>"
    CACHE STRING "The package's maintainer, as \"Name <mail address>\"")

# Every page in man/, named PAGE.SECTION; a new page is picked up at the next
# configure.
file(GLOB bidclean_all_pages CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/man
     ${PROJECT_SOURCE_DIR}/man/*.[1-9])
list(SORT bidclean_all_pages)

# The version is set once, in project(); the manual pages' footers and the
# newest entry of NEWS.md must name it, or the package would say two things.
string(REPLACE "." "\\." bidclean_version_re ${PROJECT_VERSION})
foreach(page IN LISTS bidclean_all_pages)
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
set(bidclean_man_gzs)
foreach(page IN LISTS bidclean_all_pages)
  if(page MATCHES "^bidclean-report\\." AND NOT BIDCLEAN_REPORT)
    continue()
  endif()
  string(REGEX REPLACE "^.*\\." "" section ${page})
  set(gz ${bidclean_man_dir}/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${bidclean_man_dir}/${page}
    COMMAND ${BIDCLEAN_GZIP} -9nf ${bidclean_man_dir}/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND bidclean_man_gzs ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_page ALL DEPENDS ${bidclean_man_gzs})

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
# What a sysop upgrading must know, where apt-listchanges finds it.
configure_file(packaging/debian/NEWS.Debian.in ${bidclean_doc_dir}/NEWS.Debian @ONLY)
add_custom_command(
  OUTPUT ${bidclean_doc_dir}/NEWS.Debian.gz
  COMMAND ${BIDCLEAN_GZIP} -9nkf ${bidclean_doc_dir}/NEWS.Debian
  DEPENDS ${bidclean_doc_dir}/NEWS.Debian
  COMMENT "Compressing NEWS.Debian"
  VERBATIM)
add_custom_target(package_docs ALL
                  DEPENDS ${bidclean_doc_dir}/copyright ${bidclean_doc_dir}/changelog.gz
                          ${bidclean_doc_dir}/NEWS.Debian.gz)

# Directories as the package has them, whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS bidclean RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BIDCLEAN_REPORT)
  install(TARGETS bidclean-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${bidclean_doc_dir}/copyright ${bidclean_doc_dir}/changelog.gz
              ${bidclean_doc_dir}/NEWS.Debian.gz packaging/debian/README
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The nightly job is a program of the system's administrator; it finds the
# two programs in the bin beside its own sbin. The template units that run
# it for any number of stations go where systemd looks for a package's units
# (under /usr/local after a plain cmake --install); nothing enables them.
# The cron example names the job where it is installed.
install(PROGRAMS packaging/bidclean-nightly DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The job tells its version; it must be the project's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/bidclean-nightly job_version REGEX "^version=")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       ${PROJECT_SOURCE_DIR}/packaging/bidclean-nightly)
if(NOT job_version STREQUAL "version=${PROJECT_VERSION}")
  message(FATAL_ERROR "packaging/bidclean-nightly: its version= line must be "
                      "\"version=${PROJECT_VERSION}\", the version in CMakeLists.txt; it is: ${job_version}")
endif()
set(BIDCLEAN_NIGHTLY ${CMAKE_INSTALL_FULL_SBINDIR}/bidclean-nightly)
configure_file(packaging/bidclean@.service.in ${PROJECT_BINARY_DIR}/units/bidclean@.service @ONLY)
configure_file(packaging/bidclean.cron.in ${PROJECT_BINARY_DIR}/examples/bidclean.cron @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/units/bidclean@.service packaging/bidclean@.timer
              packaging/bidclean-mail@.service
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_BINARY_DIR}/examples/bidclean.cron DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Two builds of one commit give the same package: its times are the commit's
# (SOURCE_DATE_EPOCH, read when the package is made, so a later commit is
# seen without configuring again), or, outside a git checkout, NEWS.md's
# modification time, which in an archive made by git archive is the
# commit's. A SOURCE_DATE_EPOCH already set is kept.
find_program(BIDCLEAN_GIT git)
file(WRITE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch)
  if(EXISTS \"${BIDCLEAN_GIT}\")
    execute_process(COMMAND \"${BIDCLEAN_GIT}\" -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE failed)
    if(failed)
      set(epoch)
    endif()
  endif()
  if(NOT epoch)
    file(TIMESTAMP \"${PROJECT_SOURCE_DIR}/NEWS.md\" epoch %s UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake)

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
and warns of runs that would empty the list.

bidclean-nightly runs them as a nightly job, from cron or from the template
units bidclean@.service and bidclean@.timer, one pair for any number of
stations, each run as the owner of its list.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ runtime) are read from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts, with the modes Debian's tools give them whatever
# the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack gives the package's three ar members the modes its umask gave their
# files; they are set to 644, as dpkg-deb makes them, so that the bytes do
# not depend on the umask of the build.
find_program(BIDCLEAN_PERL perl REQUIRED)
set(CPACK_BIDCLEAN_PERL ${BIDCLEAN_PERL})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_member_modes.cmake)
include(CPack)
