# Third-party packages (Debian): see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(leveldb CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)   # use PkgConfig::LIBZIP (its CMake config wants the CLI tools)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_program(ASN1C_EXECUTABLE asn1c)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# moodycamel::ConcurrentQueue is header-only
add_library(concurrentqueue INTERFACE)
target_include_directories(concurrentqueue SYSTEM INTERFACE /usr/include/concurrentqueue)

if(V2X_BENCH AND NOT V2X_TSAN_ONLY)
  find_package(benchmark REQUIRED)
endif()

# Precompiled heavy third-party headers; C++ components opt in with PCH.
set(V2X_PCH_SRC ${CMAKE_BINARY_DIR}/v2x_pch.cpp)
file(WRITE ${V2X_PCH_SRC}.in "// generated\n")
configure_file(${V2X_PCH_SRC}.in ${V2X_PCH_SRC} COPYONLY)
add_library(v2x_cxx_pch STATIC ${V2X_PCH_SRC})
target_link_libraries(v2x_cxx_pch PUBLIC spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(v2x_cxx_pch PRIVATE
  <string> <vector> <map> <memory> <mutex> <functional> <optional>
  <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)

# Test programs share one precompiled header (GoogleTest and the heavy third-party headers); it is
# built with the flags of a test program's own code, as REUSE_FROM requires.
if(V2X_TESTS)
  find_package(GTest REQUIRED)
  set(V2X_TEST_PCH_SRC ${CMAKE_BINARY_DIR}/v2x_test_pch.cpp)
  configure_file(${V2X_PCH_SRC}.in ${V2X_TEST_PCH_SRC} COPYONLY)
  add_library(v2x_test_pch STATIC EXCLUDE_FROM_ALL ${V2X_TEST_PCH_SRC})
  target_link_libraries(v2x_test_pch PUBLIC GTest::gtest GTest::gmock spdlog::spdlog fmt::fmt
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(v2x_test_pch PUBLIC V2X_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  _v2x_flags(v2x_test_pch)
  # compiled as the programs' code is (position-independent executable code)
  set_target_properties(v2x_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(v2x_test_pch PRIVATE -fPIE)
  _v2x_own_code_flags(v2x_test_pch)
  # clang only: g++ 12 at -O3 sees false bounds warnings in <string> when GoogleTest comes first
  set(V2X_TEST_PCH OFF)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(V2X_TEST_PCH ON)
  endif()
  if(V2X_TEST_PCH)
    target_precompile_headers(v2x_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <string> <vector> <map> <memory> <mutex> <functional> <optional>
      <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)
  endif()
endif()
