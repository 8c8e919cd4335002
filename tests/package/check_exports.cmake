# Every symbol LIBRARY exports belongs to the library's namespace (or is a
# protobuf arena constructor of its messages), and every internal header that
# declares a namespace hides it.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(foreign "")
foreach(line ${lines})
  if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  # Mangled names put the entity first: nested names (any qualification),
  # vtables and typeinfo of tavorin, and the arena constructors of tavorin::proto.
  if(NOT symbol MATCHES "^_Z(N[KRO]*|T[VIS]N)7tavorin" AND
     NOT symbol MATCHES "^_ZN6google8protobuf5Arena18CreateMaybeMessageIN7tavorin5proto")
    string(APPEND foreign "  ${symbol}\n")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "exported symbols outside namespace tavorin:\n${foreign}")
endif()
if(count LESS 100)
  message(FATAL_ERROR "only ${count} exported symbols: the version script lost the interface")
endif()

file(GLOB internal_headers ${SOURCE_DIR}/src/*/*_internal.h)
foreach(header ${internal_headers})
  file(STRINGS ${header} namespaces REGEX "^namespace ")
  file(STRINGS ${header} hidden REGEX "^#pragma GCC visibility push\\(hidden\\)")
  if(namespaces AND NOT hidden)
    message(FATAL_ERROR "${header} declares internals without #pragma GCC visibility push(hidden)")
  endif()
endforeach()
message(STATUS "${count} exported symbols, all in namespace tavorin")
