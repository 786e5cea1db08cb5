# kestavion_library(NAME <name> [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder: include/ is public, src/*.cpp are its sources, and every
# tests/<module>_test.cpp (unit), tests/<module>_itest.cpp (integration), tests/<module>_e2e.cpp
# (end to end) and tests/<module>_display.cpp (label display: run on a private X display by
# scripts/with-xvfb.sh) becomes a test executable of its own, linked with the library, TEST_DEPS and
# the shared test support library when it exists.
function(kestavion_library)
  cmake_parse_arguments(KV "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT _srcs)
    set(_srcs "${CMAKE_CURRENT_BINARY_DIR}/${KV_NAME}_empty.cpp")
    file(WRITE "${_srcs}" "// This library has no sources yet.\n")
  endif()
  add_library(${KV_NAME} STATIC ${_srcs})
  target_include_directories(${KV_NAME}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${KV_NAME} PUBLIC ${KV_DEPS} PRIVATE ${KV_PRIVATE_DEPS})

  foreach(_kind IN ITEMS test:unit itest:integration e2e:e2e display:display)
    string(REPLACE ":" ";" _pair "${_kind}")
    list(GET _pair 0 _suffix)
    list(GET _pair 1 _label)
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_${_suffix}.cpp")
    foreach(_t IN LISTS _tests)
      get_filename_component(_stem "${_t}" NAME_WE)
      # Whole programs (on a private display too) take longer than the default allows on a loaded machine.
      set(_timeout 120)
      set(_wrapper "")
      if(_label STREQUAL "e2e" OR _label STREQUAL "display")
        set(_timeout 300)
      endif()
      if(_label STREQUAL "display")
        set(_wrapper WRAPPER "${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh")
      endif()
      kestavion_test(NAME ${KV_NAME}.${_stem} SOURCES "${_t}" LABEL ${_label} TIMEOUT ${_timeout}
                     DEPS ${KV_NAME} ${KV_TEST_DEPS} ${_wrapper})
    endforeach()
  endforeach()
endfunction()

# kestavion_test(NAME <exe> SOURCES ... [DEPS ...] [LABEL unit|integration|e2e|display] [TIMEOUT s]
#                [WRAPPER <command>])
# A GoogleTest executable whose cases are registered with CTest one by one; with WRAPPER, the
# listing and every run of a case go through that command (each case on a display of its own).
function(kestavion_test)
  cmake_parse_arguments(KV "" "NAME;LABEL;TIMEOUT;WRAPPER" "SOURCES;DEPS" ${ARGN})
  if(NOT KV_LABEL)
    set(KV_LABEL unit)
  endif()
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 120)
  endif()
  add_executable(${KV_NAME} ${KV_SOURCES})
  target_link_libraries(${KV_NAME} PRIVATE ${KV_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT KV_NAME MATCHES "^kestavion-testing\\.")
    # Resolved when the build is generated, so the order of the folders does not matter.
    target_link_libraries(${KV_NAME} PRIVATE $<TARGET_NAME_IF_EXISTS:kestavion-testing>)
  endif()
  set(_extra "")
  if(KV_WRAPPER)
    set_target_properties(${KV_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${KV_WRAPPER}")
    # A display, a window manager, the program and its web processes: counted as two of -j.
    set(_extra PROCESSORS 2)
  endif()
  gtest_discover_tests(${KV_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${KV_LABEL} TIMEOUT ${KV_TIMEOUT} ${_extra})
endfunction()

# kestavion_bench(NAME <exe> SOURCES ... DEPS ...): a Google Benchmark executable (not a test).
function(kestavion_bench)
  cmake_parse_arguments(KV "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${KV_NAME} ${KV_SOURCES})
  target_link_libraries(${KV_NAME} PRIVATE ${KV_DEPS} benchmark::benchmark)
  set_target_properties(${KV_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
