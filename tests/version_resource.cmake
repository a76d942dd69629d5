# Fails unless the Windows executable EXE carries a version resource (read back
# with the resource compiler RC) that gives VERSION as its file and product
# version, in numbers and in text, as Windows shows them in its properties.
execute_process(COMMAND ${RC} -J coff -O rc -i ${EXE} OUTPUT_VARIABLE rc RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${RC} could not read the resources of ${EXE}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
foreach(wanted "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
               "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
               "VALUE \"OriginalFilename\", \"kelvor.exe\"")
  string(FIND "${rc}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXE} lacks ${wanted} in its version resource:\n${rc}")
  endif()
endforeach()
