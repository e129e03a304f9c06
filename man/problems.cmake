# Writes ochreck's manual page with its list of volume problems made from the checker's
# problem table, so that the page cannot drift from the messages.
#   cmake -DPAGE=<configured page> -DDEF=<problems.def> [-DINCLUDE=<folders>]
#         -DOUT=<page to write> -P problems.cmake
# The table has one entry per problem:
#   OCHRE_PROBLEM(NAME, LEVEL, "format", "meaning")
# and the page marks the part that the table replaces with the comment lines
# `.\" BEGIN PROBLEMS` and `.\" END PROBLEMS`.
file(READ "${PAGE}" page)
file(READ "${DEF}" def)

# A table may include another, `#include "name.def"`, found beside it or in one of the
# folders of INCLUDE; its entries take the place of the line. Entries of a device's table,
#   OCHRE_DEVMESSAGE(NAME, "format", "meaning")
# are fatal problems; one with an empty meaning is not listed.
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${def}")
get_filename_component(here "${DEF}" DIRECTORY)
foreach(line IN LISTS includes)
  string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" name "${line}")
  set(found "")
  foreach(dir IN LISTS here INCLUDE)
    if(found STREQUAL "" AND EXISTS "${dir}/${name}")
      set(found "${dir}/${name}")
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "${DEF}: cannot find the included ${name}")
  endif()
  file(READ "${found}" included)
  string(REPLACE "${line}" "${included}" def "${def}")
endforeach()
string(REGEX REPLACE "OCHRE_DEVMESSAGE\\(([ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]*)," "OCHRE_PROBLEM(\\1, Fatal," def
  "${def}")

# C string literals split over lines ("a" "b") become one.
string(REGEX REPLACE "\"[ \t\r\n]*\"" "" def "${def}")
# Semicolons would split the CMake lists below: kept as a token until the end.
string(REPLACE ";" "@SEMICOLON@" def "${def}")
set(str "\"((\\\\.|[^\"\\\\])*)\"")
# Entries and the section comments between them (a comment of four dashes and a title starts a
# subsection of the list), in table order.
string(REGEX MATCHALL "// ---- [^\n]*|OCHRE_PROBLEM\\([ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]*,[^,]*,[ \t\r\n]*${str}[ \t\r\n]*,[ \t\r\n]*${str}[ \t\r\n]*\\)"
  items "${def}")
set(count 0)

# Text for roff: backslashes and hyphens escaped, C escapes undone, printf conversions shown
# as italic placeholders.
function(ochre_roff text out)
  string(REGEX REPLACE "\\\\n$" "" text "${text}")
  string(REPLACE "\\\"" "\"" text "${text}")
  string(REPLACE "\\\\" "\\" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "`" "\\(ga" text "${text}")
  string(REPLACE "'" "\\(aq" text "${text}")
  string(REGEX REPLACE "%[lz]*[uxd]" "\\\\fIN\\\\fP" text "${text}")
  string(REPLACE "%s" "\\fItext\\fP" text "${text}")
  string(REPLACE "%%" "%" text "${text}")
  string(REPLACE "@SEMICOLON@" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(list ".\\\" Made from the checker's problem table.\n")
foreach(item IN LISTS items)
  if(item MATCHES "^// ---- (.*)$")
    set(title "${CMAKE_MATCH_1}")
    string(REPLACE "@SEMICOLON@" ";" title "${title}")
    string(APPEND list ".SS ${title}\n")
    continue()
  endif()
  string(REGEX MATCH "OCHRE_PROBLEM\\([ \t\r\n]*([A-Za-z0-9_]+)[ \t\r\n]*,([^,]*),[ \t\r\n]*${str}[ \t\r\n]*,[ \t\r\n]*${str}"
    unused "${item}")
  set(format "${CMAKE_MATCH_3}")
  set(meaning "${CMAKE_MATCH_5}")
  math(EXPR count "${count} + 1")
  # An empty format prints nothing of its own: nothing for a reader to look up; an empty
  # meaning is a device's message that this program never meets.
  if(format STREQUAL "" OR meaning STREQUAL "")
    continue()
  endif()
  ochre_roff("${format}" format)
  ochre_roff("${meaning}" meaning)
  # A text line must not start with a control character.
  string(APPEND list ".TP\n\\&\\fB${format}\\fP\n\\&${meaning}\n")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${DEF}: no OCHRE_PROBLEM entries")
endif()

string(FIND "${page}" ".\\\" BEGIN PROBLEMS\n" begin)
string(FIND "${page}" ".\\\" END PROBLEMS\n" end)
if(begin EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${PAGE}: no BEGIN PROBLEMS / END PROBLEMS marks")
endif()
string(SUBSTRING "${page}" 0 ${begin} head)
string(SUBSTRING "${page}" ${end} -1 tail)
file(WRITE "${OUT}.tmp" "${head}${list}${tail}")
file(RENAME "${OUT}.tmp" "${OUT}")
