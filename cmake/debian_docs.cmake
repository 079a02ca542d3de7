# Writes the Debian package's copyright file from LICENSE and its changelog
# from NEWS.md, so that the licence and the history each have one home:
#
#   cmake -DLICENSE=LICENSE -DNEWS=NEWS.md -DOUT_DIR=dir -DPACKAGE=name
#         -DMAINTAINER="Name <address>" -P debian_docs.cmake
#
# LICENSE is an MIT licence: a title, "Copyright (c) YEARS HOLDER", then the
# text. NEWS.md has one "## VERSION (YYYY-MM-DD HH:MM UTC)" heading per
# version, newest first, each followed by items "- ..." whose further lines
# are indented by two spaces.
cmake_minimum_required(VERSION 3.25)

foreach(var LICENSE NEWS OUT_DIR PACKAGE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian_docs.cmake needs -D${var}=...")
  endif()
endforeach()

# The copyright file, in the machine-readable format, the licence under
# Debian's name for it.
file(STRINGS "${LICENSE}" license_lines)
set(holder)
set(text)
foreach(line IN LISTS license_lines)
  if(NOT holder)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    string(APPEND text " .\n")
  else()
    string(APPEND text " ${line}\n")
  endif()
endforeach()
if(NOT holder)
  message(FATAL_ERROR "${LICENSE}: no line \"Copyright (c) YEARS HOLDER\"")
endif()
string(REGEX REPLACE "^ \\.\n" "" text "${text}") # the blank line after the notice
file(WRITE "${OUT_DIR}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PACKAGE}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "\n"
     "License: Expat\n"
     "${text}")

# The day of the week, 0 for Sunday (Sakamoto's method), for the date line.
function(weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR w "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(${out} ${w} PARENT_SCOPE)
endfunction()

set(day_names Sun Mon Tue Wed Thu Fri Sat)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(changelog)
set(trailer)
file(STRINGS "${NEWS}" news_lines)
foreach(line IN LISTS news_lines)
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) ([0-9][0-9]:[0-9][0-9]) UTC\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    set(time ${CMAKE_MATCH_5})
    weekday(${year} ${month} ${day} w)
    list(GET day_names ${w} day_name)
    math(EXPR month_index "${month} - 1")
    list(GET month_names ${month_index} month_name)
    string(APPEND changelog "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${day_name}, ${day} ${month_name} ${year} ${time}:00 +0000\n\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${NEWS}: a heading not of the form \"## VERSION (YYYY-MM-DD HH:MM UTC)\": ${line}")
  elseif(NOT trailer)
    # The title and what stands before the first version.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${NEWS}: neither an item nor its continuation: ${line}")
  endif()
endforeach()
if(NOT trailer)
  message(FATAL_ERROR "${NEWS}: no version heading")
endif()
string(APPEND changelog "${trailer}")
string(REPLACE "`" "" changelog "${changelog}") # Markdown's code quotes
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
file(WRITE "${OUT_DIR}/changelog" "${changelog}")
