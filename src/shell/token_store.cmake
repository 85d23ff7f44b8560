# The bearer token's protected store (included from src/CMakeLists.txt so the
# shell's own CMakeLists.txt stays the shell's).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(tarnwick_token_store STATIC ${CMAKE_CURRENT_LIST_DIR}/token_store.cpp)
target_include_directories(tarnwick_token_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarnwick_token_store PRIVATE PkgConfig::LIBSECRET Threads::Threads)
