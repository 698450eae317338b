# cmake -DPAIRFIT=... -DNATIVE_PAIRFIT=... -DNATIVE_PROBE=... -DEMULATOR=a|b|c -DSCRATCH=dir
#       -P compare_pairfit.cmake
#
# pairfit under the emulator against the native pairfit on the probe's CSV
# data file (CRLF line ends): each trainer's model file, byte for byte, and
# the predictions written from it.  Every cross training writes to the same
# model path, so each after the first replaces an existing file, which must
# work as the first write does.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")

function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}${errors}")
  endif()
endfunction()

function(expect_same_file actual expected what)
  file(READ "${actual}" actual_bytes HEX)
  file(READ "${expected}" expected_bytes HEX)
  if(NOT actual_bytes STREQUAL expected_bytes)
    message(SEND_ERROR "${what}: ${actual} differs from the native ${expected}")
  endif()
endfunction()

set(data "${SCRATCH}/data.csv")
run("${NATIVE_PROBE}" --data "${data}")
set(settings --kernel-scale 0.75 --ridge 0.01 --tol 1e-6 --cache 64K --quiet)
set(cross_model "${SCRATCH}/cross.model")
set(threads 1)
foreach(trainer maxviol maxgain krylov pcg)
  set(native_model "${SCRATCH}/native_${trainer}.model")
  run("${NATIVE_PAIRFIT}" train --trainer ${trainer} ${settings} --threads 2 "${data}" "${native_model}")
  run(${emulator} "${PAIRFIT}" train --trainer ${trainer} ${settings} --threads ${threads} "${data}"
      "${cross_model}")
  expect_same_file("${cross_model}" "${native_model}" "the ${trainer} model file")
  run("${NATIVE_PAIRFIT}" predict "${native_model}" "${data}" "${SCRATCH}/native_${trainer}.out")
  run(${emulator} "${PAIRFIT}" predict "${cross_model}" "${data}" "${SCRATCH}/cross.out")
  expect_same_file("${SCRATCH}/cross.out" "${SCRATCH}/native_${trainer}.out" "the ${trainer} predictions")
  math(EXPR threads "${threads} + 2")
endforeach()
