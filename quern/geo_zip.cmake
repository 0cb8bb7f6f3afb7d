# Country database reader (plain C), geographic tests and the zip container.
v2x_library(quern_countrydb KOVRA TSAN SOURCES src/country_db.c INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(quern_countrydb PRIVATE m)

v2x_library(quern_geo_zip KOVRA PCH TSAN
  SOURCES src/quern_geography.cpp src/zip_manager.cpp
  PUBLIC_DEPS quern quern_countrydb
  PRIVATE_DEPS PkgConfig::LIBZIP
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)

v2x_test(quern_countrydb_test
  SOURCES tests/country_db_test.cpp tests/country_db_writer.cpp
  DEPS quern_countrydb quern)

v2x_test(quern_geo_zip_test
  SOURCES tests/geography_test.cpp tests/zip_manager_test.cpp tests/country_db_writer.cpp
  DEPS quern_geo_zip)

v2x_test(quern_country_lookup_threads_test TSAN
  SOURCES tests/country_lookup_threads_test.cpp tests/country_db_writer.cpp
  DEPS quern_geo_zip)

v2x_fuzzer(quern_country_db_fuzz SOURCES fuzz/country_db_fuzz.cpp DEPS quern_countrydb
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/country_db_corpus)
v2x_fuzzer(quern_zip_fuzz SOURCES fuzz/zip_fuzz.cpp DEPS quern_geo_zip
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/zip_corpus)
