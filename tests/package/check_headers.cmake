# Installs BUILD_DIR into a prefix under WORK_DIR and builds SOURCE_DIR against
# it, expecting every header of HEADER_DIR and the two generated ones.
file(REMOVE_RECURSE ${WORK_DIR})
file(GLOB expected RELATIVE ${HEADER_DIR} ${HEADER_DIR}/*.h)
list(APPEND expected version.h tavorin.pb.h)
list(JOIN expected "," expected)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DEXPECTED_HEADERS=${expected}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2 COMMAND_ERROR_IS_FATAL ANY)
