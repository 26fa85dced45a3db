# How everything is compiled and linked. Each folder adds only its optimisation level.

set(VK_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize= takes them")
option(VK_FUZZ "Build the fuzz targets alone; this takes Clang" OFF)

set(CMAKE_C_STANDARD 11)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_SKIP_RPATH ON)

# Programs and shared libraries land side by side, which is where Windows looks for a DLL.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

add_compile_options(
    -Wall -Wextra -Wshadow -Wvla -Wimplicit-fallthrough -Werror
    -Wno-missing-field-initializers # Rows of tables leave out what they don't need.
    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Woverloaded-virtual>"
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -pipe)

# GCC 12 reports overlaps and overruns that cannot happen in inlined std::string and std::vector code.
if(CMAKE_CXX_COMPILER_ID STREQUAL GNU)
    add_compile_options(-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# The GOST engine, its keys and single DES can be reached only through OpenSSL's deprecated calls.
add_compile_definitions(OPENSSL_SUPPRESS_DEPRECATED)

if(WIN32)
    add_compile_definitions(WIN32_LEAN_AND_MEAN NOGDI NOMINMAX)
    add_link_options(-static)
    set(CMAKE_SHARED_LIBRARY_PREFIX "")
    set(CMAKE_SHARED_MODULE_PREFIX "")
else()
    add_compile_options(-fstack-protector-strong)
endif()

if(VK_SANITIZE)
    add_compile_options(-fsanitize=${VK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>) # Instrumentation misleads it.
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=${VK_SANITIZE})
endif()

# With paths taken relative to the source folder, all clones share their cached objects.
find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
