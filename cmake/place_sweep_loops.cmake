# The compiler launcher of the march's translation units: it places the
# whole-line sweep's hot loop at a chosen offset past a 64-byte boundary.
#
#     cmake -P place_sweep_loops.cmake -- <compiler> <arguments...>
#
# The build compiles with -falign-functions=64 -falign-loops=64, so every
# loop of the march starts at 0 mod 64 (docs/march.md, "Where the code
# lands"). A translation unit defined with QUORVEX_SWEEP_LOOP_AT=<bytes>, 1 to
# 63, is compiled to assembly instead; that many bytes of no-ops (`.nops`: a
# few long ones, as the loop is entered by falling into it) go right after
# the alignment before each loop of `by_whole_lines<...>::sweep`, and the
# result is assembled: the loop then starts at exactly that offset mod 64,
# and no instruction changes. Any other compile runs as it is.

set(command)
set(past_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
    if(past_dashes)
        list(APPEND command "${CMAKE_ARGV${i}}")
    elseif(CMAKE_ARGV${i} STREQUAL "--")
        set(past_dashes TRUE)
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "failed (${failed}): ${ARGN}")
    endif()
endfunction()

set(OFFSET 0)
foreach(argument IN LISTS command)
    if(argument MATCHES "^-DQUORVEX_SWEEP_LOOP_AT=(.*)$")
        set(OFFSET "${CMAKE_MATCH_1}")
    endif()
endforeach()
if(OFFSET STREQUAL "0")
    run(${command})
    return()
endif()
if(NOT OFFSET MATCHES "^[0-9]+$" OR OFFSET GREATER 63)
    message(FATAL_ERROR "a sweep loop's offset is from 0 to 63 bytes, not ${OFFSET}")
endif()

list(FIND command "-c" compile)
list(FIND command "-o" output)
if(compile EQUAL -1 OR output EQUAL -1)
    message(FATAL_ERROR "not a compile to an object (-c, -o): ${command}")
endif()
math(EXPR source "${compile} + 1")
math(EXPR object "${output} + 1")
list(GET command ${source} source)
list(GET command ${object} object)
list(GET command 0 compiler)

set(assembly "${object}.s")
# The same compile twice more: with -E in place of -c for the dependency file
# the build reads (-MD and its options), which Zig's compiler does not write
# beside -S; and with -S, without those options, for the assembly.
function(replaced option output_file result)
    set(changed ${command})
    list(REMOVE_AT changed ${compile})
    list(INSERT changed ${compile} ${option})
    math(EXPR object_index "${output} + 1")
    list(REMOVE_AT changed ${object_index})
    list(INSERT changed ${object_index} "${output_file}")
    set(${result} ${changed} PARENT_SCOPE)
endfunction()
replaced(-E "${object}.i" to_dependencies)
run(${to_dependencies})
file(REMOVE "${object}.i")
replaced(-S "${assembly}" with_dependencies)
set(to_assembly)
set(skip FALSE)
foreach(argument IN LISTS with_dependencies)
    if(skip)
        set(skip FALSE)
    elseif(argument MATCHES "^-M(T|F|Q)$")
        set(skip TRUE)  # and its argument
    elseif(NOT argument MATCHES "^-M(M?D|T.+|F.+|Q.+)$")
        list(APPEND to_assembly "${argument}")
    endif()
endforeach()
run(${to_assembly})

file(READ "${assembly}" text)
set(name "[A-Za-z0-9_.$]*by_whole_lines[A-Za-z0-9_.$]*5sweep[A-Za-z0-9_.$]*")
string(REGEX MATCHALL "\\.type[ \t]+${name}[ \t]*,[ \t]*@function" headers "${text}")
set(placed 0)
foreach(header IN LISTS headers)
    string(REGEX REPLACE "^\\.type[ \t]+([^ \t,]+).*" "\\1" symbol "${header}")
    string(FIND "${text}" "${header}" begin)
    string(SUBSTRING "${text}" ${begin} -1 rest)
    string(REGEX MATCH "\n[ \t]*\\.size[ \t]+${symbol}[ \t]*," end_of_function "${rest}")
    string(FIND "${rest}" "${end_of_function}" length)
    string(SUBSTRING "${rest}" 0 ${length} body)
    string(SUBSTRING "${rest}" ${length} -1 after)
    string(SUBSTRING "${text}" 0 ${begin} before)
    # A loop's alignment: `.p2align 6`, perhaps more alignment, its label.
    set(loop_head "(\n[ \t]*\\.p2align[ \t]+6[^\n]*\n)(([ \t]*\\.p2align[^\n]*\n)*\\.L[A-Za-z0-9_$]*:)")
    string(REGEX MATCHALL "${loop_head}" heads "${body}")
    list(LENGTH heads found)
    math(EXPR placed "${placed} + ${found}")
    string(REGEX REPLACE "${loop_head}" "\\1\t.nops ${OFFSET}\n\\2" body "${body}")
    set(text "${before}${body}${after}")
endforeach()
if(placed EQUAL 0)
    message(FATAL_ERROR "no aligned loop of the whole-line sweep in ${source} (${assembly})")
endif()
file(WRITE "${assembly}" "${text}")
run("${compiler}" -c "${assembly}" -o "${object}")
