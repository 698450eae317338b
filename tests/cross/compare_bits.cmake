# cmake -DPROBE=... -DNATIVE_PROBE=... -DEMULATOR=a|b|c -DSCRATCH=dir -P compare_bits.cmake
#
# Runs the native tree's bits_probe (the reference, made afresh from the
# same sources on every run, so that it cannot go stale) and this tree's
# probe under the emulator, then compares them: every line of the cross
# probe must have the native line of the same case, target or not, since the
# native probe has already checked that all its targets and thread counts
# agree.  The baseline target must be among the cross lines.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(MAKE_DIRECTORY "${SCRATCH}")

function(run_probe out_var)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${SCRATCH}/${out_var}.txt"
                  ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}): ${errors}")
  endif()
  file(STRINGS "${SCRATCH}/${out_var}.txt" lines)
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${NATIVE_PROBE}")
  message(FATAL_ERROR "no native probe at ${NATIVE_PROBE}: build the native tree's bits_probe first")
endif()
run_probe(native "${NATIVE_PROBE}")
run_probe(cross ${emulator} "${PROBE}")

# CASE target=NAME threads=N HEX -> reference_<CASE> = HEX
set(native_cases "")
foreach(line IN LISTS native)
  if(line MATCHES "^([^ ]+) target=([^ ]+) threads=([0-9]+) (.*)$")
    set(reference_${CMAKE_MATCH_1} "${CMAKE_MATCH_4}")
  endif()
endforeach()

set(compared 0)
set(differing 0)
set(targets "")
set(threads "")
foreach(line IN LISTS cross)
  if(NOT line MATCHES "^([^ ]+) target=([^ ]+) threads=([0-9]+) (.*)$")
    message(FATAL_ERROR "unreadable line of the cross probe: ${line}")
  endif()
  set(case "${CMAKE_MATCH_1}")
  list(APPEND targets "${CMAKE_MATCH_2}")
  list(APPEND threads "${CMAKE_MATCH_3}")
  if(NOT DEFINED reference_${case})
    message(SEND_ERROR "case ${case} is not in the native probe's lines")
    math(EXPR differing "${differing} + 1")
  elseif(NOT "${CMAKE_MATCH_4}" STREQUAL "${reference_${case}}")
    math(EXPR differing "${differing} + 1")
    if(differing LESS 6)
      message(SEND_ERROR "differs from the native bits: ${case} target=${CMAKE_MATCH_2} "
                         "threads=${CMAKE_MATCH_3}\n  cross:  ${CMAKE_MATCH_4}\n  native: ${reference_${case}}")
    endif()
  endif()
  math(EXPR compared "${compared} + 1")
endforeach()
list(REMOVE_DUPLICATES targets)
list(REMOVE_DUPLICATES threads)
if(NOT "baseline" IN_LIST targets)
  message(SEND_ERROR "the cross probe printed no line of the baseline target")
endif()
list(LENGTH native native_count)
message(STATUS "${compared} cross lines (targets ${targets}; threads ${threads}) against "
               "${native_count} native lines: ${differing} differ")
if(differing GREATER 0 OR compared EQUAL 0)
  message(FATAL_ERROR "the cross build's bits differ from the native build's")
endif()
