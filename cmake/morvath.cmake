# Helpers shared by every CMakeLists of the tree.

# morvath_add_subdirs(<dir>...): adds each listed subdirectory that has a CMakeLists.txt,
# so that a module can be added without touching its parent.
function(morvath_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The test executables of the concurrent parts, which also run under ThreadSanitizer
# (build-tsan, MORVATH_TSAN=ON): their tests get the label "tsan" besides their own, and
# the target tsan_tests builds them.
#   util_test                 thread pool, context cancellation
#   tag_cache_test            tag value windows
#   receive_data_test         window updates from concurrent live messages
#   receive_data_server_test  live messages through both brokers into the windows
#   live_intake_test          the live data queue: waits, drops and warnings
#   receive_data_overload_server_test  a full live data queue behind both brokers
#   job_handler_server_test   the job handler's parallel tag reads (its thread pool)
#   shared_lookup_server_test history lookups shared by concurrent jobs
#   api_context_server_test   shared token reads, exchanges ended by their callers
#   logger_test               the process-wide logger
#   zeebe_test                job worker and its handler threads, gRPC client open and close
#   admin_test                admin listener and its probes
#   metrics_test              metric counters
#   redisdb_server_test       Redis connection pool (local Redis)
#   mongodb_server_test       MongoDB client pool (local MongoDB double)
#   mq_server_test            MQTT and AMQP consumers (local Mosquitto and RabbitMQ)
#   fleet_test                the fleet's heartbeat thread (local Redis, private servers)
#   fleet_jobs_server_test    jobs of two fleet instances waiting for each other's fills
#   mq_tls_test               the brokers' TLS links: handshake records, redials, releases
set(MORVATH_TSAN_TESTS util_test tag_cache_test receive_data_test receive_data_server_test
    live_intake_test receive_data_overload_server_test
    job_handler_server_test shared_lookup_server_test api_context_server_test logger_test zeebe_test
    admin_test metrics_test redisdb_server_test mongodb_server_test mq_server_test shared_reads_test
    live_road_server_test fleet_test fleet_jobs_server_test mq_tls_test)

# morvath_test(<name> LABELS <unit|server>... SOURCES <files>... LIBS <targets>...)
# One GoogleTest executable; its tests are listed at test time. Label "unit" marks
# tests that need no server (they also run under the sanitizers); "server" marks
# tests that need the local servers started by scripts/stack; "tsan" is added to the
# executables listed in MORVATH_TSAN_TESTS.
# Test code builds fast: it is compiled at -O1 (the libraries it tests keep the build's own
# level) against one precompiled header of the heavy headers every test includes, made once
# per build tree (morvath_test_pch) and reused by every test executable.
function(morvath_test_pch_target)
  if(TARGET morvath_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/morvath_test_pch.cpp "// The precompiled header's own translation unit.\n")
  add_library(morvath_test_pch OBJECT ${CMAKE_BINARY_DIR}/morvath_test_pch.cpp)
  target_link_libraries(morvath_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  # Every test is compiled with the large-file definition and -pthread that some libraries
  # ask for (no-ops on 64-bit Linux), so that the one header fits them all.
  target_compile_definitions(morvath_test_pch PRIVATE _FILE_OFFSET_BITS=64)
  target_compile_options(morvath_test_pch PRIVATE $<$<CONFIG:Release>:-O1> -pthread -Winvalid-pch)
  target_precompile_headers(morvath_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <atomic> <chrono> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
endfunction()

function(morvath_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  morvath_test_pch_target()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main fmt::fmt Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1> -pthread -Winvalid-pch)
  target_precompile_headers(${name} REUSE_FROM morvath_test_pch)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("unit" IN_LIST T_LABELS)
    if(NOT TARGET unit_tests)
      add_custom_target(unit_tests)
    endif()
    add_dependencies(unit_tests ${name})
  endif()
  # NO_PRETTY_VALUES: a parameterised test is listed under its GoogleTest name (the suite's
  # name generator), without the printed parameter appended as "  # GetParam() = …".
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  if(name IN_LIST MORVATH_TSAN_TESTS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
    # The discovered tests are named in ${name}_TESTS only at test time, and a list of
    # labels does not survive gtest_discover_tests' PROPERTIES: a file that ctest reads
    # after the discovery sets both labels and the sanitizer options.
    set(props "LABELS \"${T_LABELS};tsan\"")
    if(MORVATH_TSAN)
      # A report does not stop the test but makes it exit with 66. Reports are written to
      # <build>/tsan-reports/tsan.<pid>, not to standard error, where a test that captures
      # its standard error would swallow them (scripts/test prints them).
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tsan-reports)
      string(APPEND props " ENVIRONMENT \"TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp"
             ":halt_on_error=0:second_deadlock_stack=1:log_path=${CMAKE_BINARY_DIR}/tsan-reports/tsan\"")
    endif()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan.cmake
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan.cmake)
  endif()
endfunction()
