# The Windows build: the core (everything below the window shell) and its unit tests,
# cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake); ctest runs the tests under Wine.
#
# Debian ships no Windows builds of the libraries, so the header-only ones come from Debian's
# own headers, GoogleTest is built here from Debian's source package, and ICU is the system's
# icu.dll (src/platform/icu).

if(NOT MINGW)
  message(FATAL_ERROR "The Windows build is made with mingw-w64: "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

# The shell needs a Qt for Windows, which Debian does not ship; sanitizers, fuzzers and
# benchmarks are the Linux builds' business.
set(KVU_BUILD_SHELL OFF CACHE BOOL "" FORCE)
set(KVU_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(KVU_BUILD_FUZZERS OFF CACHE BOOL "" FORCE)
if(NOT KVU_SANITIZE STREQUAL "")
  message(FATAL_ERROR "The Windows build has no sanitizers")
endif()

# Windows 10 is the oldest system the core supports (icu.dll came with version 1903).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
# <windows.h> without its rarely used parts and without the min and max macros, in every file.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

find_package(Threads REQUIRED)

# Debian's headers of the header-only libraries, each folder exposed alone: all of /usr/include
# would put the build machine's C library before mingw's.
set(kvu_debian_headers ${PROJECT_BINARY_DIR}/debian-include)
file(MAKE_DIRECTORY ${kvu_debian_headers})
foreach(folder fmt spdlog tl nlohmann unicode)
  if(NOT IS_DIRECTORY /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${kvu_debian_headers}/${folder} SYMBOLIC)
endforeach()

add_library(kvu_debian_headers INTERFACE)
target_include_directories(kvu_debian_headers SYSTEM INTERFACE ${kvu_debian_headers})

add_library(kvu_fmt INTERFACE)
target_link_libraries(kvu_fmt INTERFACE kvu_debian_headers)
target_compile_definitions(kvu_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS kvu_fmt)

# Without SPDLOG_COMPILED_LIB the headers are the whole library.
add_library(kvu_spdlog INTERFACE)
target_link_libraries(kvu_spdlog INTERFACE kvu_fmt)
target_compile_definitions(kvu_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS kvu_spdlog)

add_library(tl::expected ALIAS kvu_debian_headers)
add_library(nlohmann_json::nlohmann_json ALIAS kvu_debian_headers)

add_subdirectory(src/platform/icu)

add_subdirectory(src/common)
add_subdirectory(src/platform/serial)
add_subdirectory(src/firmware_image)
add_subdirectory(src/dravonel_serial)
add_subdirectory(src/main)

if(KVU_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its own CMake names the libraries GTest::gtest and so on. Not our code: its warnings are
  # not ours to fix.
  foreach(library gtest gtest_main gmock gmock_main)
    target_compile_options(${library} PRIVATE -w)
  endforeach()

  enable_testing()
  include(GoogleTest)
  # Listed when ctest starts, so the build itself never starts Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  add_subdirectory(tests/support)
  add_subdirectory(tests/unit)
  add_subdirectory(tests/windows)
endif()
