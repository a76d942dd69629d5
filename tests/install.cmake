# Installs the build in BUILD with a prefix of its own under DESTDIR, into the
# scratch directory SCRATCH, and fails unless the program and the manual page
# (the source's PAGE) are where a user's shell and man look for them.
file(REMOVE_RECURSE "${SCRATCH}")
set(ENV{DESTDIR} "${SCRATCH}/root")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix /opt/kelvor
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
set(installed "${SCRATCH}/root/opt/kelvor")
foreach(pair "${PROGRAM}=bin/kelvor" "${PAGE}=share/man/man1/kelvor.1")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${from}" "${installed}/${to}"
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${installed}/${to} is not ${from}; installed:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
