# Dependencies of the Windows build: the static libraries and headers that
# scripts/windows-deps.sh built into NERIO_WIN_DEPS.
if(NOT NERIO_WIN_DEPS OR NOT EXISTS "${NERIO_WIN_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "NERIO_WIN_DEPS must name the prefix that scripts/windows-deps.sh prints")
endif()
set(WIN_INC ${NERIO_WIN_DEPS}/include)
set(WIN_LIB ${NERIO_WIN_DEPS}/lib)

add_library(dep_json INTERFACE)
target_include_directories(dep_json SYSTEM INTERFACE ${WIN_INC})

add_library(dep_curl INTERFACE)
target_include_directories(dep_curl SYSTEM INTERFACE ${WIN_INC})
target_compile_definitions(dep_curl INTERFACE CURL_STATICLIB)
target_link_libraries(dep_curl INTERFACE ${WIN_LIB}/libcurl.a bcrypt advapi32 crypt32 ws2_32)

add_library(dep_cares INTERFACE)
target_include_directories(dep_cares SYSTEM INTERFACE ${WIN_INC})
target_compile_definitions(dep_cares INTERFACE CARES_STATICLIB)
target_link_libraries(dep_cares INTERFACE ${WIN_LIB}/libcares.a ws2_32 advapi32 iphlpapi)

add_library(dep_sodium INTERFACE)
target_include_directories(dep_sodium SYSTEM INTERFACE ${WIN_INC})
target_compile_definitions(dep_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(dep_sodium INTERFACE ${WIN_LIB}/libsodium.a advapi32)

# The full single header: the loopback server is compiled into the program.
# Its listen backlog cannot be widened after listen() on Windows, so it is
# wide from the start.
add_library(httplib_dep INTERFACE)
target_include_directories(httplib_dep SYSTEM INTERFACE ${WIN_INC})
target_compile_definitions(httplib_dep INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=512)
target_link_libraries(httplib_dep INTERFACE ws2_32 Threads::Threads)

set(GTest_DIR ${WIN_LIB}/cmake/GTest CACHE PATH "" FORCE)

# Windows 10 and later; the W functions are called by name, so UNICODE is
# not needed. Static runtime libraries: the executable needs no MinGW DLLs.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)
