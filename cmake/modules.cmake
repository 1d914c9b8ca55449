# One static library per source folder, its sources found by glob so that a new file
# needs no edit here. `qb_module(NAME DIR ...)` takes the usual target_link_libraries
# keywords for its dependencies.
function(qb_module name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  # Platform backends live in their own folders and are separate modules.
  list(FILTER sources EXCLUDE REGEX "/shell/(gtk|test_backend)/")
  if(NOT sources)
    # A folder whose code has not arrived yet still gives a library to link against.
    set(sources ${PROJECT_BINARY_DIR}/generated/empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${ARGN})
endfunction()

# One GoogleTest binary per test folder: every *_test.cpp below it, plus any helper
# sources there, linked against the module libraries given.
function(qb_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE qb_test_main qb_test_support GTest::gmock ${ARGN})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
