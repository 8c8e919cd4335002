# Installation: the shared library, the public headers (with the generated
# version.h and tavorin.pb.h), valgrind suppressions, the exported
# tavorin::tavorin target with its package configuration and version files,
# and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TAVORIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavorin)

# Refuse an install from an unbuilt tree before anything reaches the prefix.
install(CODE "
  foreach(f \"$<TARGET_FILE:tavorin>\" \"${TAVORIN_GEN_DIR}/tavorin.pb.h\" \"${TAVORIN_GEN_DIR}/version.h\")
    if(NOT EXISTS \"\${f}\")
      message(FATAL_ERROR \"tavorin: \${f} is missing; build the project before installing it\")
    endif()
  endforeach()")

install(TARGETS tavorin EXPORT tavorinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavorin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${TAVORIN_GEN_DIR}/version.h ${TAVORIN_GEN_DIR}/tavorin.pb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavorin)
# What valgrind's memcheck cannot be told in code: the pool threads' blocks.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/valgrind.supp DESTINATION ${CMAKE_INSTALL_DATADIR}/tavorin)

# The package files come last, so an install that stops early is not findable.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavorinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavorinConfig.cmake INSTALL_DESTINATION ${TAVORIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavorinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT tavorinTargets NAMESPACE tavorin:: DESTINATION ${TAVORIN_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/tavorinConfig.cmake ${PROJECT_BINARY_DIR}/tavorinConfigVersion.cmake
  DESTINATION ${TAVORIN_CMAKE_DIR})

# pkg-config: paths relative to the file itself, so `cmake --install --prefix`
# may choose the prefix after configuration.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAVORIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE TAVORIN_PC_LIBDIR)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_INCLUDEDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE TAVORIN_PC_INCLUDEDIR)
else()
  set(TAVORIN_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part ${parts})
    string(APPEND TAVORIN_PC_PREFIX "/..")
  endforeach()
  set(TAVORIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TAVORIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavorin.pc.in ${PROJECT_BINARY_DIR}/tavorin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavorin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The build tree can stand in for an install: find_package(tavorin) with
# tavorin_DIR set to the build directory.
export(EXPORT tavorinTargets NAMESPACE tavorin:: FILE ${PROJECT_BINARY_DIR}/tavorinTargets.cmake)
