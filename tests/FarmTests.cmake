# Tests that start an adb server on 5037, a simulated farm or the service
# would share the machine's ports. Where network namespaces can be made
# (root), each runs in one of its own (tests/own-network.sh) and they run side
# by side; elsewhere they take turns under the CTest lock "adb".
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/own-network.sh true
  RESULT_VARIABLE own_network_result OUTPUT_QUIET ERROR_QUIET)
if(own_network_result EQUAL 0)
  set(TESSARO_OWN_NETWORK ${CMAKE_CURRENT_LIST_DIR}/own-network.sh)
else()
  set(TESSARO_OWN_NETWORK "")
  message(STATUS "No network namespaces here: the tests that start a farm run one at a time")
endif()

# gtest_discover_tests for a program whose tests start a farm; the arguments
# are gtest_discover_tests' own, with PROPERTIES last.
function(tessaro_discover_farm_tests target)
  if(TESSARO_OWN_NETWORK)
    # CMake 3.25's test discovery runs each listed test through the
    # target's emulator, the namespace wrapper here.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${TESSARO_OWN_NETWORK})
    gtest_discover_tests(${target} ${ARGN})
  else()
    gtest_discover_tests(${target} ${ARGN} RESOURCE_LOCK adb)
  endif()
endfunction()

# For a farm test added with add_test(COMMAND ${TESSARO_OWN_NETWORK} ...):
# the lock where there is no namespace.
function(tessaro_farm_test_lock test)
  if(NOT TESSARO_OWN_NETWORK)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK adb)
  endif()
endfunction()
