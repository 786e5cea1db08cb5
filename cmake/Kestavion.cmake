# kestavion_library(NAME <name> [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder: include/ is public, src/*.cpp are its sources.
function(kestavion_library)
  cmake_parse_arguments(KV "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${KV_NAME} STATIC ${_srcs})
  target_include_directories(${KV_NAME}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${KV_NAME} PUBLIC ${KV_DEPS} PRIVATE ${KV_PRIVATE_DEPS})
endfunction()

# kestavion_test(NAME <exe> SOURCES ... [DEPS ...] [LABEL unit|integration|e2e] [ENV VAR=value ...])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(kestavion_test)
  cmake_parse_arguments(KV "" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT KV_LABEL)
    set(KV_LABEL unit)
  endif()
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 120)
  endif()
  add_executable(${KV_NAME} ${KV_SOURCES})
  target_link_libraries(${KV_NAME} PRIVATE ${KV_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${KV_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${KV_LABEL} TIMEOUT ${KV_TIMEOUT} ENVIRONMENT "${KV_ENV}")
endfunction()
