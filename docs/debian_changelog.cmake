# CHANGELOG.md to a Debian changelog: each "## VERSION - YYYY-MM-DD" section becomes an entry,
# each "- " item a "  * " line, its continuation lines indented to match.
#   cmake -DMARKDOWN=CHANGELOG.md -DOUTPUT=changelog -DMAINTAINER="name <address>" -P THIS
file(READ ${MARKDOWN} markdown)
# One list element a line; a semicolon would split a line, so it travels as a placeholder.
string(REPLACE ";" "<semicolon>" markdown "${markdown}")
string(REPLACE "\n" ";" lines "${markdown}")
set(text "")
set(open_entry "")
# Debian wants every entry newer than the one below it, also on the same day: entries of one
# day are stamped a minute apart, the newest at noon.
set(entries_seen 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9.]+) - ([0-9-]+)$")
    if(open_entry)
      string(APPEND text "\n -- ${MAINTAINER}  ${open_entry}\n\n")
    endif()
    set(version ${CMAKE_MATCH_1})
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_2}" +%s
                    OUTPUT_VARIABLE day_start OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR stamp "${day_start} + 12 * 3600 - 60 * ${entries_seen}")
    execute_process(COMMAND date -u -R -d "@${stamp}"
                    OUTPUT_VARIABLE open_entry OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR entries_seen "${entries_seen} + 1")
    string(APPEND text "ileaf2pnm (${version}) unstable; urgency=medium\n\n")
  elseif(open_entry AND line MATCHES "^- (.*)$")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(open_entry AND line MATCHES "^  +(.*)$")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(open_entry)
  string(APPEND text "\n -- ${MAINTAINER}  ${open_entry}\n")
endif()
string(REPLACE "<semicolon>" ";" text "${text}")
file(WRITE ${OUTPUT} "${text}")
