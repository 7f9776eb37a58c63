# Small helpers shared by every folder's CMakeLists.txt.

# Adds every immediate child folder of the current source folder that has a
# CMakeLists.txt, in name order, so that each area owns its own build file.
function(zq_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zq_add_gtest(NAME name SOURCES a.cpp ... [LIBS lib ...] [PROGRAMS target ...])
# Builds one GoogleTest executable and registers it with CTest as one test.
# Each target named in PROGRAMS becomes a compile definition
# ZQ_PROGRAM_<TARGET>="/path/to/binary" so that tests can run the real program.
function(zq_add_gtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zqtestsupport GTest::gtest GTest::gtest_main)
  foreach(program IN LISTS ARG_PROGRAMS)
    string(TOUPPER ${program} upper)
    string(MAKE_C_IDENTIFIER ${upper} upper)
    target_compile_definitions(${ARG_NAME} PRIVATE ZQ_PROGRAM_${upper}="$<TARGET_FILE:${program}>")
    add_dependencies(${ARG_NAME} ${program})
  endforeach()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "ZQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
