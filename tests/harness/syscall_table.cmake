# Turns the compiler's list of <sys/syscall.h> macros (INPUT) into a table of
# {"name", SYS_name} entries (OUTPUT), so that the rebuilt system-call filter
# knows each call that a unit names by its number on this architecture.
file(STRINGS "${INPUT}" lines REGEX "^#define SYS_[a-z0-9_]+ ")
set(table "// Generated from <sys/syscall.h> by syscall_table.cmake: call names and numbers.\n")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#define SYS_([a-z0-9_]+) .*$" "\\1" name "${line}")
    string(APPEND table "{\"${name}\", SYS_${name}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${table}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
