# Installing a configured but unbuilt tree fails before anything reaches the prefix.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
  -DTAVORIN_BUILD_TESTS=OFF -DTAVORIN_BUILD_BENCH=OFF -DTAVORIN_BUILD_EXAMPLES=OFF
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "installing an unbuilt tree succeeded")
endif()
# CMake wraps long messages, so a deep build path may break the sentence.
string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
if(NOT err_flat MATCHES "is missing; build the project before installing it")
  message(FATAL_ERROR "installing an unbuilt tree failed otherwise:\n${err}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true ${WORK_DIR}/prefix/*)
if(left)
  message(FATAL_ERROR "a failed install left files in the prefix:\n${left}")
endif()
