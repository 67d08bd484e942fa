# Run as a test (cmake -P): configures the source tree as someone building it without a preset would, and
# checks that a compiler warning can't fail that build, while the presets' setting still makes warnings
# errors.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DGENERATOR=<generator> -P CheckPlainBuild.cmake

function(configure_and_read dir result)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
            -DOMBREL_TESTS=OFF -DOMBREL_BENCH=OFF ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${dir} failed: ${errors}")
  endif()
  file(READ "${dir}/compile_commands.json" commands)
  set(${result} "${commands}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
configure_and_read("${WORK_DIR}/plain" plain)
if(plain MATCHES "-Werror")
  message(FATAL_ERROR "a plain Release build turns warnings into errors")
endif()
if(NOT plain MATCHES "-Wall")
  message(FATAL_ERROR "a plain Release build lost the warnings themselves")
endif()
configure_and_read("${WORK_DIR}/strict" strict -DOMBREL_WARNINGS_AS_ERRORS=ON)
if(NOT strict MATCHES "-Werror")
  message(FATAL_ERROR "OMBREL_WARNINGS_AS_ERRORS=ON does not make warnings errors")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
