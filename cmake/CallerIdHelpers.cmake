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
# The target's CALLERID_FOLDER property is what it opens to the files of
# whatever links it (its folder; the test-support pieces and the simulated
# device library set it to the headers they offer instead).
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

# callerid_embed_text(out INPUT file FUNCTION name HEADER header): a C++
# source, made at build time by web/EmbedText.cmake, whose function `name`
# (declared in `header`) returns the bytes of `file` with CR LF line ends;
# its path goes to `out`, for a library's SOURCES.
function(callerid_embed_text out)
  cmake_parse_arguments(ARG "" "INPUT;FUNCTION;HEADER" "" ${ARGN})
  get_filename_component(input "${ARG_INPUT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}Resource.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DFUNCTION=${ARG_FUNCTION} -DHEADER=${ARG_HEADER}
            -P ${PROJECT_SOURCE_DIR}/web/EmbedText.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/web/EmbedText.cmake
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  set(${out} ${output} PARENT_SCOPE)
endfunction()

# callerid_check_includes(target ALLOW prefix... [FILES file...]): before
# `target` is built, every file of its folder (with subfolders that are not
# another layer's), or only the FILES given (for a test or a test-support
# piece, which share a folder with others), may include only project headers
# under the given prefixes, and none of a layer nested below an allowed
# folder unless that layer is allowed too (platform/ does not open
# platform/testing/).
function(callerid_check_includes target)
  cmake_parse_arguments(ARG "" "" "ALLOW;FILES" ${ARGN})
  if(ARG_FILES)
    set(files "")
    foreach(file IN LISTS ARG_FILES)
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND files "${file}")
    endforeach()
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    # A subfolder with a CMakeLists.txt of its own is another layer.
    file(GLOB_RECURSE layers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(layer IN LISTS layers)
      get_filename_component(layerDir ${layer} DIRECTORY)
      list(FILTER files EXCLUDE REGEX "^${layerDir}/")
    endforeach()
  endif()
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

# callerid_opened_prefixes(out target...): the include prefixes that linking
# the given targets opens, that is the CALLERID_FOLDER of each of them and of
# every callerid_* target they link, directly or through another. Read at
# configure time, so every target named must already exist (the tests are
# added after every library).
function(callerid_opened_prefixes out)
  set(prefixes "")
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue target)
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(folder ${target} CALLERID_FOLDER)
    if(folder)
      list(APPEND prefixes ${folder})
    endif()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^callerid_")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES prefixes)
  set(${out} ${prefixes} PARENT_SCOPE)
endfunction()

# callerid_test_support(name SOURCES ... HEADERS ... DEPS ...): one piece of
# the shared test code, for the tests of one layer. Its files may include
# its own headers and what its DEPS open, nothing else, so a piece never
# drags a layer its tests do not link back in; the tests that link it may
# include its HEADERS and what its DEPS open.
function(callerid_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_HEADERS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  callerid_copts(${name})
  set(headers "")
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(header "${header}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${header})
    list(APPEND headers "${header}")
  endforeach()
  set_target_properties(${name} PROPERTIES CALLERID_FOLDER "${headers}")
  callerid_opened_prefixes(allowed ${ARG_DEPS})
  callerid_check_includes(${name} ALLOW ${headers} ${allowed} FILES ${ARG_SOURCES} ${ARG_HEADERS})
endfunction()

# callerid_unit_test(name SOURCE file TESTS library... [SUPPORT piece...]):
# a unit test links the library it tests (which brings that library's own
# DEPS) and the test-support pieces it uses, nothing more; its source may
# include only what those open. A shared library under test (the simulated
# device library) is loaded at run time, not linked: it is built first and
# opens only its ABI header.
function(callerid_unit_test name)
  cmake_parse_arguments(ARG "" "SOURCE" "TESTS;SUPPORT" ${ARGN})
  set(links "")
  set(loaded "")
  foreach(library IN LISTS ARG_TESTS)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND loaded ${library})
    else()
      list(APPEND links ${library})
    endif()
  endforeach()
  callerid_test(${name} SOURCES ${ARG_SOURCE} DEPS ${links} ${ARG_SUPPORT})
  if(loaded)
    add_dependencies(${name} ${loaded})
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  callerid_opened_prefixes(allowed ${ARG_TESTS} ${ARG_SUPPORT})
  callerid_check_includes(${name} ALLOW ${allowed} FILES ${ARG_SOURCE})
endfunction()
