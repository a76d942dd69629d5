# Fails unless the README (README), the pages under docs/ (DOCS) and the
# manual page (PAGE) give the version VERSION that CMakeLists.txt sets,
# wherever they name one.
file(READ "${README}" readme)
file(READ "${DOCS}/building.md" building)
file(READ "${PAGE}" page)
foreach(pair "readme=Version ${VERSION}," "readme=kelvor-${VERSION}-windows-x86.zip"
             "building=The version, ${VERSION}," "page=\"kelvor ${VERSION}\"")
  string(REGEX REPLACE "=.*" "" text "${pair}")
  string(REGEX REPLACE "^[a-z]+=" "" wanted "${pair}")
  string(FIND "${${text}}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the ${text} text does not say ${wanted}")
  endif()
endforeach()
# Any other version number beside the program's name is a stale one.
set(all "${readme}${page}")
file(GLOB pages "${DOCS}/*.md" "${DOCS}/*.txt")
foreach(doc IN LISTS pages)
  file(READ "${doc}" text)
  string(APPEND all "${text}")
endforeach()
string(REGEX MATCHALL "kelvor[ _-][0-9]+\\.[0-9]+\\.[0-9]+" named "${all}")
foreach(name IN LISTS named)
  if(NOT name MATCHES "${VERSION}$")
    message(FATAL_ERROR "${name} is not version ${VERSION}")
  endif()
endforeach()
