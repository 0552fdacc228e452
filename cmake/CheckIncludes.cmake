# Run at build time by callerid_check_includes (cmake -P): fails when a file
# of a layer includes a project header that the layer's link line does not
# allow. Reads ARGS_FILE, which sets TARGET, ALLOWED (include prefixes such as
# "service/core/") and FILES, and touches STAMP when everything is allowed.
cmake_minimum_required(VERSION 3.25)
include(${ARGS_FILE})

# The folders whose headers are the project's own; includes of anything
# else (system and library headers) are not the layers' business.
set(project_folders json platform service monitor uploaders web devicesim tests bench)

set(violations "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    string(FIND "${included}" "/" slash)
    if(slash LESS 0)
      continue()
    endif()
    string(SUBSTRING "${included}" 0 ${slash} first)
    if(NOT first IN_LIST project_folders)
      continue()
    endif()
    set(ok FALSE)
    foreach(prefix IN LISTS ALLOWED)
      string(FIND "${included}" "${prefix}" at)
      if(at EQUAL 0)
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND violations "${file}: #include \"${included}\"")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  list(JOIN ALLOWED ", " allowed_text)
  message(FATAL_ERROR "${TARGET} may include only ${allowed_text} (its own folder and what it links):\n  ${text}")
endif()
file(TOUCH "${STAMP}")
