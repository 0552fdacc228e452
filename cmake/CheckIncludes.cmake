# Run at build time by callerid_check_includes (cmake -P): fails when a file
# of a layer includes a project header that the layer's link line does not
# allow. Reads ARGS_FILE, which sets TARGET, ALLOWED (include prefixes such as
# "service/core/"), FILES and SOURCE_DIR, and touches STAMP when everything
# is allowed.
cmake_minimum_required(VERSION 3.25)
include(${ARGS_FILE})

# A subfolder of an allowed folder that has a CMakeLists.txt of its own is
# another layer (platform/testing/ below platform/): its headers are denied
# unless it is allowed itself. An include is judged by the longest prefix,
# allowed or denied, that it starts with.
set(denied "")
foreach(prefix IN LISTS ALLOWED)
  if(NOT prefix MATCHES "/$" OR NOT IS_DIRECTORY "${SOURCE_DIR}/${prefix}")
    continue()
  endif()
  file(GLOB_RECURSE nested "${SOURCE_DIR}/${prefix}*/CMakeLists.txt")
  foreach(layer IN LISTS nested)
    get_filename_component(layerDir "${layer}" DIRECTORY)
    file(RELATIVE_PATH layerDir "${SOURCE_DIR}" "${layerDir}")
    if(NOT "${layerDir}/" IN_LIST ALLOWED)
      list(APPEND denied "${layerDir}/")
    endif()
  endforeach()
endforeach()

# The length of the longest of `prefixes` that `text` starts with; -1 if none.
function(longest_prefix text prefixes out)
  set(best -1)
  foreach(prefix IN LISTS prefixes)
    string(FIND "${text}" "${prefix}" at)
    string(LENGTH "${prefix}" length)
    if(at EQUAL 0 AND length GREATER best)
      set(best ${length})
    endif()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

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
    longest_prefix("${included}" "${ALLOWED}" allowedLength)
    longest_prefix("${included}" "${denied}" deniedLength)
    if(allowedLength LESS 0 OR deniedLength GREATER allowedLength)
      list(APPEND violations "${file}: #include \"${included}\"")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  list(JOIN ALLOWED ", " allowed_text)
  set(denied_text "")
  if(denied)
    list(JOIN denied ", " denied_text)
    set(denied_text ", and nothing of ${denied_text}")
  endif()
  message(FATAL_ERROR "${TARGET} may include only ${allowed_text} (its own files and what it links)${denied_text}:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
