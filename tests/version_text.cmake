# Fails unless the README (README) and the manual page (PAGE) give the version
# VERSION that CMakeLists.txt sets, wherever they name one.
file(READ "${README}" readme)
file(READ "${PAGE}" page)
foreach(pair "readme=Version ${VERSION}," "readme=kelvor-${VERSION}-windows-x86.zip"
             "readme=The version, ${VERSION}," "page=\"kelvor ${VERSION}\"")
  string(REGEX REPLACE "=.*" "" text "${pair}")
  string(REGEX REPLACE "^[a-z]+=" "" wanted "${pair}")
  string(FIND "${${text}}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the ${text} does not say ${wanted}")
  endif()
endforeach()
# Any other version number beside the program's name is a stale one.
string(REGEX MATCHALL "kelvor[ -][0-9]+\\.[0-9]+\\.[0-9]+" named "${readme}${page}")
foreach(name IN LISTS named)
  if(NOT name MATCHES "${VERSION}$")
    message(FATAL_ERROR "${name} is not version ${VERSION}")
  endif()
endforeach()
