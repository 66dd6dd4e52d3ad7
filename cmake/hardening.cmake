# Build flags for every target: warnings, and the hardening that every build
# type gets by default because both daemons run as root and read the network.
#
# Rules:
# - Warnings are shown in every build; they become errors only with
#   WARNINGS_AS_ERRORS=ON, which the project's own test run sets. A user's or
#   a packager's build never fails on a warning alone (the one exception is
#   -Werror=format-security, part of the hardening set).
# - A packager's flags win. Flags passed in CFLAGS/CXXFLAGS/LDFLAGS (read by
#   CMake at the first configure) or CMAKE_*_FLAGS come first on the command
#   line and are kept; CPPFLAGS, which CMake itself ignores, is read here. A
#   protection that those flags already choose, on or off, is not added again.
# - _FORTIFY_SOURCE needs optimisation (glibc ignores it and warns at -O0), so
#   it is added only to build types whose flags optimise. Debug builds (-O0)
#   therefore have no fortified calls; every other standard type has them.
# - Sanitizer and fuzz builds (SANITIZE, BUILD_FUZZERS) keep every protection
#   but _FORTIFY_SOURCE: the fortified variants of memcpy and friends bypass
#   the sanitizer's own interceptors, which report overflows more precisely.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the project's own test run)" OFF)
option(HARDENING "Build with stack protector, fortified calls, PIE, full RELRO and the other protections" ON)
set(PCS_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags for every compile (default: CPPFLAGS at the first configure)")

add_compile_options(-Wall -Wextra)
if(WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()

# CPPFLAGS, unless the build system that calls CMake (debhelper does) has
# already folded them into the compiler flags.
if(PCS_CPPFLAGS)
    string(FIND " ${CMAKE_CXX_FLAGS} " " ${PCS_CPPFLAGS} " folded)
    if(folded EQUAL -1)
        separate_arguments(cppflags UNIX_COMMAND "${PCS_CPPFLAGS}")
        add_compile_options(${cppflags})
    endif()
endif()

if(NOT HARDENING)
    return()
endif()

# Everything the packager chose, for every configuration that can be built.
get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
else()
    set(configs ${CMAKE_BUILD_TYPE})
endif()
set(packager_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${PCS_CPPFLAGS}")
foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    string(APPEND packager_flags " ${CMAKE_C_FLAGS_${upper}} ${CMAKE_CXX_FLAGS_${upper}}")
endforeach()
set(packager_link_flags "${CMAKE_EXE_LINKER_FLAGS}")

# hardening_compile_flag(FLAG PATTERN): adds FLAG when the compiler takes it
# and no packager flag matches PATTERN (the same protection, on or off).
function(hardening_compile_flag flag pattern)
    if(packager_flags MATCHES "${pattern}")
        return()
    endif()
    string(MAKE_C_IDENTIFIER "HAVE${flag}" var)
    check_cxx_compiler_flag("${flag}" ${var})
    if(${var})
        add_compile_options("${flag}")
    endif()
endfunction()

hardening_compile_flag(-fstack-protector-strong "-f(no-)?stack-protector")
hardening_compile_flag(-fstack-clash-protection "-f(no-)?stack-clash-protection")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    hardening_compile_flag(-fcf-protection "-f(no-)?cf-protection")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    hardening_compile_flag(-mbranch-protection=standard "-mbranch-protection")
endif()
if(NOT packager_flags MATCHES "-W(no-)?(error=)?format-security")
    add_compile_options(-Wformat -Werror=format-security)
endif()

# PIE for every executable, unless the packager asked for a fixed address.
if(NOT "${packager_flags} ${packager_link_flags}" MATCHES "-no-pie|-fno-pie|-fno-PIE")
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    check_pie_supported(LANGUAGES C CXX)
endif()

# Full RELRO: relocations read-only and every symbol bound at start.
check_linker_flag(CXX "-Wl,-z,relro,-z,now" HAVE_Z_RELRO_NOW)
if(HAVE_Z_RELRO_NOW AND NOT packager_link_flags MATCHES "-z,?(norelro|lazy)")
    add_link_options(-Wl,-z,relro,-z,now)
endif()

# _FORTIFY_SOURCE: level 3 where the compiler and C library have it, else 2.
if(NOT SANITIZE AND NOT BUILD_FUZZERS AND NOT packager_flags MATCHES "_FORTIFY_SOURCE")
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3")
    check_cxx_source_compiles([[
        #include <cstring>
        #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
        #error no level 3
        #endif
        int main() { return 0; }
    ]] HAVE_FORTIFY_SOURCE_3)
    unset(CMAKE_REQUIRED_FLAGS)
    if(HAVE_FORTIFY_SOURCE_3)
        set(level 3)
    else()
        set(level 2)
    endif()
    # The configurations whose flags optimise: the last -O flag is not -O0.
    set(optimised "")
    foreach(config IN LISTS configs)
        string(TOUPPER "${config}" upper)
        string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
        list(POP_BACK levels last)
        string(STRIP "${last}" last)
        if(last AND NOT last STREQUAL "-O0")
            list(APPEND optimised "${config}")
        endif()
    endforeach()
    # A compiler may define it already (some distributions do): undefine it
    # first so that the level set here is the one in force, without a warning.
    if(optimised)
        list(JOIN optimised "," optimised)
        add_compile_options("$<$<CONFIG:${optimised}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${level}>")
    endif()
    set(HARDENING_FORTIFY_CONFIGS "${optimised}")
endif()
