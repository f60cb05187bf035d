# One static library per module: every .cpp of src/<name>/, plus the folder of the platform built for
# (src/<name>/linux/ on Linux, src/<name>/windows/ on Windows).
function(bm_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/linux/*.cpp)
    list(APPEND srcs ${plat})
  elseif(WIN32)
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/windows/*.cpp)
    list(APPEND srcs ${plat})
  endif()
  add_library(brindlemoor_${name} STATIC ${srcs})
  target_include_directories(brindlemoor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(brindlemoor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# The portable logic of another platform's folder (src/<name>/<platform>/): built here only for the tests, as
# brindlemoor_<name>_<platform>, until that platform has a build of its own.
function(bm_platform_for_tests name platform)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/${platform}/*.cpp)
  add_library(brindlemoor_${name}_${platform} STATIC ${srcs})
  target_link_libraries(brindlemoor_${name}_${platform} PUBLIC brindlemoor_${name})
endfunction()

# One GoogleTest binary per test folder: every .cpp of tests/<dir>/, or only the FILES named (a program of
# some of a folder's tests, named <dir>_tests all the same).
# LABELS netns marks tests that need root and make their own network namespaces.
function(bm_tests dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;FILES" ${ARGN})
  if(ARG_FILES)
    list(TRANSFORM ARG_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  string(REPLACE "/" "_" exe "${dir}_tests")
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(props)
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# A libFuzzer target tests/fuzz/<name>.cpp, built only with -DBM_FUZZ=ON and clang.
function(bm_fuzz name)
  if(NOT BM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(fuzz_all fuzz_${name})
endfunction()
