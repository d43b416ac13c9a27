# Makes the library's own names in OBJECT local, leaving the ileaf_ names global: a program that
# links libileaf.a statically can't clash with them (the portable-map names among them). Weak
# definitions (template and inline code, in groups that the linker merges by name) stay as
# they are: made local, a group kept from here would leave another object's references bare.
execute_process(COMMAND ${NM} --defined-only ${OBJECT} OUTPUT_VARIABLE listing
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [TDBR] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^ileaf_")
      string(APPEND names "${name}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OBJECT}.local "${names}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OBJECT}.local --strip-debug ${OBJECT}
                COMMAND_ERROR_IS_FATAL ANY)
