# One place for warnings, Windows defines and test registration.
#
# Source lists are explicit everywhere: a diff shows every file that joins
# or leaves a target, and a stray file in a folder is never built by
# accident. Globs appear only where a check needs to see every file
# (the include check below, the registration check for tests).

function(callerid_copts target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE
      NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0601)
  endif()
endfunction()

# callerid_library(name SOURCES ... DEPS ... [UNCHECKED])
#
# One static library per folder (its layer). Its files may include the
# headers of its own folder and of the folders of the callerid_* libraries
# in DEPS, and no other project header: a check that runs before the
# library is compiled fails the build on any other include, so the link line
# is the dependency rule. UNCHECKED is for the host, which knows everything.
function(callerid_library name)
  cmake_parse_arguments(ARG "UNCHECKED" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  callerid_copts(${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES CALLERID_FOLDER "${folder}/")
  if(NOT ARG_UNCHECKED)
    set(allowed "${folder}/")
    foreach(dep IN LISTS ARG_DEPS)
      if(dep MATCHES "^callerid_")
        list(APPEND allowed "$<TARGET_PROPERTY:${dep},CALLERID_FOLDER>")
      endif()
    endforeach()
    callerid_check_includes(${name} ALLOW ${allowed})
  endif()
endfunction()

# callerid_check_includes(target ALLOW prefix...): before `target` is built,
# every file of its folder (with subfolders that are not another layer's)
# may include only project headers under the given prefixes, and none of a
# layer nested below an allowed folder unless that layer is allowed too
# (platform/ does not open platform/testing/).
function(callerid_check_includes target)
  cmake_parse_arguments(ARG "" "" "ALLOW" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A subfolder with a CMakeLists.txt of its own is another layer.
  file(GLOB_RECURSE layers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(layer IN LISTS layers)
    get_filename_component(layerDir ${layer} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${layerDir}/")
  endforeach()
  set(argsFile ${CMAKE_CURRENT_BINARY_DIR}/${target}-includes.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-includes.stamp)
  file(GENERATE OUTPUT ${argsFile} CONTENT
       "set(TARGET ${target})\nset(ALLOWED \"${ARG_ALLOW}\")\nset(FILES \"${files}\")\nset(STAMP \"${stamp}\")\nset(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DARGS_FILE=${argsFile} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${argsFile} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# callerid_check_registered(GLOB pattern... REGISTERED file...): source
# lists are explicit, so a test file that nobody listed would never be
# built and never run, and nothing would say so. This fails the configure
# step (re-run by the build when a matching file appears) for every file
# that matches a pattern and is not among the registered ones. Relative
# names are taken from the current source directory.
function(callerid_check_registered)
  cmake_parse_arguments(ARG "" "" "GLOB;REGISTERED" ${ARGN})
  set(patterns "")
  foreach(pattern IN LISTS ARG_GLOB)
    get_filename_component(pattern "${pattern}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND patterns "${pattern}")
  endforeach()
  set(registered "")
  foreach(file IN LISTS ARG_REGISTERED)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND registered "${file}")
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS ${patterns})
  set(missing "")
  foreach(file IN LISTS found)
    if(NOT file IN_LIST registered)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${file})
      list(APPEND missing "${name}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Not registered in ${CMAKE_CURRENT_LIST_FILE} (add them to its list):\n  ${text}")
  endif()
endfunction()

# callerid_test(name SOURCES ... DEPS ...): every test goes through here so
# that nothing silently drops out of CTest.
function(callerid_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  callerid_copts(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CALLERID_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
