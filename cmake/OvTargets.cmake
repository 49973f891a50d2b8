# Warnings for our own code only; dependencies' headers are included as system headers.
set(OV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)

# ov_library(NAME SOURCES... [LINKS...]) is plain add_library plus our warnings; kept as a
# function so every library of ours is built the same way.
function(ov_warnings target)
  target_compile_options(${target} PRIVATE ${OV_WARNINGS})
endfunction()

# ov_gtest(NAME [SERIAL] SOURCES src... LIBS lib... LABELS label... [ENV VAR=VALUE...])
# Labels: "unit" tests run in the sanitizer tree; "integration" and "gui" run in the
# normal tree, under xvfb-run. Add the subsystem name as a second label.
function(ov_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Window tests fail on GTK and GLib criticals logged while they run.
  if("gui" IN_LIST T_LABELS)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app/shell/tests/toolkit_log_watch.cpp)
  endif()
  ov_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OV_STAGE_DIR="${OV_STAGE}")
  # gtest_discover_tests loses list separators on the way to set_tests_properties, so the
  # labels travel as one label ("unit-audio": `ctest -L unit` and `-L audio` both match it)
  # and the environment through the test launcher.
  list(JOIN T_LABELS "-" label)
  # The sanitizer tree runs only the unit tests: the others stay defined (other targets
  # name them) but are neither built by default nor registered, which keeps that tree's
  # size and build time down.
  if(OV_SANITIZE AND NOT "unit" IN_LIST T_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(T_ENV)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${T_ENV}")
  endif()
  # SERIAL: the test runs alone (for example one that times a page on a loaded machine).
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Listing a test binary that links WebKit can take seconds on a loaded machine: give the
  # listing time rather than lose every test of that binary to CMake's five-second default.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${label} TIMEOUT 600 RUN_SERIAL ${serial})
endfunction()
