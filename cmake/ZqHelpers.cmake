# Small helpers shared by every folder's CMakeLists.txt.

include(GoogleTest)

# zq_add_gtest(NAME name LABEL area SOURCES a.cpp ... [LIBS lib ...] [PROGRAMS target ...]
#              [FIXTURE fixture])
# Builds one GoogleTest executable and registers each of its cases with CTest
# as a test of its own, named <name>.<Suite>.<Case> and labelled with its
# area (unit, program, fault or store: one label, as the discovered tests
# take a single value), so that `ctest -R` and `ctest -L`
# select cases and a skipped case shows as skipped.
# Each target named in PROGRAMS becomes a compile definition
# ZQ_PROGRAM_<TARGET>="/path/to/binary" so that tests can run the real program.
# FIXTURE names a CTest fixture that every case needs (pgcluster: the
# PostgreSQL test cluster, for cases that make databases of their own).
#
# STORES sqlite pg marks a program whose cases run against a policy store
# (tests/support/zqstore.h): its cases are registered once per backend
# named, with identical expectations: <name>.<Suite>.<Case> on an SQLite
# file, labelled store-sqlite, and <name>.pg.<Suite>.<Case> on the
# PostgreSQL test cluster, labelled store-pg, which needs the pgcluster
# fixture (tests/CMakeLists.txt).  LABEL is then ignored: the backend is the
# label.  Suites named FileStore* are about store files and run on SQLite
# only; suites named ServerStore* run on PostgreSQL only.
function(zq_add_gtest)
  cmake_parse_arguments(ARG "" "NAME;LABEL;FIXTURE" "SOURCES;LIBS;PROGRAMS;STORES" ${ARGN})
  if(NOT ARG_LABEL AND NOT ARG_STORES)
    message(FATAL_ERROR "zq_add_gtest(${ARG_NAME}): give the test's area with LABEL")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zqtestsupport GTest::gtest GTest::gtest_main)
  foreach(program IN LISTS ARG_PROGRAMS)
    string(TOUPPER ${program} upper)
    string(MAKE_C_IDENTIFIER ${upper} upper)
    target_compile_definitions(${ARG_NAME} PRIVATE ZQ_PROGRAM_${upper}="$<TARGET_FILE:${program}>")
    add_dependencies(${ARG_NAME} ${program})
  endforeach()
  # Listed when ctest runs rather than after each link, so that a build
  # never runs a test binary (sanitizer options come from ctest's caller).
  if(ARG_STORES)
    target_link_libraries(${ARG_NAME} PRIVATE zqteststore)
    # The source folder comes built in (zqtest.cpp), as a test's properties
    # take one environment entry.
    if(sqlite IN_LIST ARG_STORES)
      gtest_discover_tests(${ARG_NAME}
        TEST_PREFIX "${ARG_NAME}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-ServerStore*"
        PROPERTIES LABELS store-sqlite ENVIRONMENT "ZQ_TEST_BACKEND=sqlite")
    endif()
    if(pg IN_LIST ARG_STORES)
      gtest_discover_tests(${ARG_NAME}
        TEST_PREFIX "${ARG_NAME}.pg."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-FileStore*"
        PROPERTIES LABELS store-pg ENVIRONMENT "ZQ_TEST_BACKEND=pg" FIXTURES_REQUIRED pgcluster)
    endif()
    return()
  endif()
  set(fixture)
  if(ARG_FIXTURE)
    set(fixture FIXTURES_REQUIRED ${ARG_FIXTURE})
  endif()
  gtest_discover_tests(${ARG_NAME}
    TEST_PREFIX "${ARG_NAME}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL}
               ENVIRONMENT "ZQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ${fixture})
endfunction()

# zq_header_target(NAME target HEADERS a.h ... [LINKS target ...])
# A header-only INTERFACE target that shows its users the named headers and
# nothing else of the folder they live in: each header is linked (a
# symbolic link, so an edit needs no new configure) into a folder of the
# build tree of its own, include/<target>/, and that folder is the
# target's include path.  The headers stay where their users are.
function(zq_header_target)
  cmake_parse_arguments(ARG "" "NAME" "HEADERS;LINKS" ${ARGN})
  set(folder ${PROJECT_BINARY_DIR}/include/${ARG_NAME})
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(path ${header} ABSOLUTE)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${path} ${folder}/${name} SYMBOLIC)
  endforeach()
  add_library(${ARG_NAME} INTERFACE)
  target_include_directories(${ARG_NAME} INTERFACE ${folder})
  if(ARG_LINKS)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
