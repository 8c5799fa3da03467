# One test executable, declared once with everything about it:
#
#   nerio_test(SOURCE [LABEL unit|e2e|stress|soak] [PORTS] [ALONE]
#              [TIMEOUT seconds] [CONCURRENT] [OWN_MAIN])
#
# SOURCE      the test's file (its name, without extension, names the test).
# LABEL       the CTest label (unit by default).
# PORTS       it runs cores or a service engine, which take fixed ports.
#             Where tests may make network namespaces (NERIO_TEST_NETNS, as
#             root), it runs in a private network of its own and beside the
#             others; elsewhere it holds the "ports" lock and runs alone
#             among those that take them.
# ALONE       it loads the whole machine (a flood, the soak): nothing runs
#             beside it.
# CONCURRENT  its code under test runs on several threads at once: the
#             ThreadSanitizer build builds and runs it ("concurrency_tests").
# OWN_MAIN    the file has its main(); otherwise GoogleTest's, or the one
#             that enters the private network (PORTS).
include_guard(GLOBAL)

# Whether the tests may make network namespaces here (root, unshare).
execute_process(COMMAND unshare -n true RESULT_VARIABLE netns_rc OUTPUT_QUIET ERROR_QUIET)
if(netns_rc EQUAL 0)
  set(netns_default ON)
else()
  set(netns_default OFF)
endif()
option(NERIO_TEST_NETNS "Tests that take fixed ports run in private networks of their own" ${netns_default})

add_custom_target(concurrency_tests)

function(nerio_test source)
  cmake_parse_arguments(T "PORTS;ALONE;CONCURRENT;OWN_MAIN" "LABEL;TIMEOUT" "" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE nerio_testutil GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM nerio_test_pch)
  # Whole-engine tests run the program itself.
  add_dependencies(${name} nerio)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest)
  elseif(T_PORTS AND NERIO_TEST_NETNS)
    target_link_libraries(${name} PRIVATE nerio_private_network_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(T_PORTS AND NOT NERIO_TEST_NETNS)
    list(APPEND props RESOURCE_LOCK ports)
  endif()
  if(T_ALONE)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  if(T_CONCURRENT)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
