# What both daemons' builds have in the same form: their password guessing
# limits, the header that offers their settings, and the program itself.

# guess_settings(PREFIX COUNTED): the cache settings PREFIX_GUESS_* of a
# daemon's password guessing guard; COUNTED names what fails ("logins").
function(guess_settings prefix counted)
    set(${prefix}_GUESS_FAILURES    "5"   CACHE STRING "failed ${counted} from one address within the window that hold it back")
    set(${prefix}_GUESS_WINDOW      "60"  CACHE STRING "seconds over which failed ${counted} are counted")
    set(${prefix}_GUESS_BACKOFF     "30"  CACHE STRING "seconds an address is first held back")
    set(${prefix}_GUESS_BACKOFF_MAX "900" CACHE STRING "ceiling in seconds of the doubling hold")
    set(${prefix}_GUESS_TABLE_SIZE  "4096" CACHE STRING "client addresses the guessing guard remembers")
endfunction()

# settings_header(NAME): NAME_settings.h made from NAME_settings.h.in in the
# calling folder, offered with that folder by the interface target
# NAME_settings.
function(settings_header name)
    configure_file(${name}_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/include/${name}_settings.h @ONLY)
    add_library(${name}_settings INTERFACE)
    target_include_directories(${name}_settings INTERFACE
        ${CMAKE_CURRENT_BINARY_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# daemon_program(NAME LIBRARY...): the daemon NAME from main.cpp in the
# calling folder, linked with its subsystems' libraries and installed.
function(daemon_program name)
    add_executable(${name} main.cpp)
    target_link_libraries(${name} PRIVATE ${ARGN})
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endfunction()
