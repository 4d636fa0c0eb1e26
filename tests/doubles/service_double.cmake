# The service double and the loopback server under it, described once: the tests' support
# library links it, and so does the development service of scripts/run, which is built
# without the tests. Included from both; the guard makes it one library.
include_guard(GLOBAL)
set(service_double_dir ${CMAKE_CURRENT_LIST_DIR})
vaultmere_glob_sources(vaultmere_service_double_sources
  ${service_double_dir}/service/*.cpp
  ${service_double_dir}/common/loopback_http_server.cpp
  ${service_double_dir}/common/http_forms.cpp
  ${service_double_dir}/common/flood_reply.cpp)
add_library(vaultmere_service_double STATIC ${vaultmere_service_double_sources})
target_include_directories(vaultmere_service_double PUBLIC ${service_double_dir}/..)
target_link_libraries(vaultmere_service_double
  PUBLIC vaultmere_api_types GTest::gtest PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json vaultmere_warnings)
