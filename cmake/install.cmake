# Installs the library, its headers under include/gpgpu/, the CMake package
# (find_package(gpgpu), target gpgpu::gpgpu) and gpgpu.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS gpgpu EXPORT gpgpuTargets)
# Every header of the three folders: the public ones include each other by
# relative paths, so the folders go over as they are. Matched at install
# time, so a header added later needs no line here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/gpu ${PROJECT_SOURCE_DIR}/glsl ${PROJECT_SOURCE_DIR}/window
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gpgpu
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/gpgpu.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gpgpu)

set(GPGPU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gpgpu)
install(EXPORT gpgpuTargets NAMESPACE gpgpu:: DESTINATION ${GPGPU_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gpgpuConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/gpgpuConfig.cmake
                              INSTALL_DESTINATION ${GPGPU_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gpgpuConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/gpgpuConfig.cmake ${PROJECT_BINARY_DIR}/gpgpuConfigVersion.cmake
        DESTINATION ${GPGPU_CMAKE_DIR})

# pkg-config. A static libgpgpu leaves its own dependencies (Xlib, libdl) to
# the program's link line, so they are public there and private to a shared one.
set(GPGPU_PC_REQUIRES "glew gl glut")
set(GPGPU_PC_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND GPGPU_PC_LIBS " -l${lib}")
endforeach()
string(STRIP "${GPGPU_PC_LIBS}" GPGPU_PC_LIBS)
if(BUILD_SHARED_LIBS)
  set(GPGPU_PC_REQUIRES_PRIVATE "x11")
  set(GPGPU_PC_LIBS_PRIVATE "${GPGPU_PC_LIBS}")
  set(GPGPU_PC_LIBS "")
else()
  string(APPEND GPGPU_PC_REQUIRES " x11")
  set(GPGPU_PC_REQUIRES_PRIVATE "")
  set(GPGPU_PC_LIBS_PRIVATE "")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(GPGPU_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(GPGPU_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# The prefix is known only when installing (`cmake --install --prefix` may
# change it), so the file is written twice: everything else now, the prefix
# by the install step itself.
set(GPGPU_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/gpgpu.pc.in ${PROJECT_BINARY_DIR}/gpgpu.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/gpgpu.pc.in\" \"${PROJECT_BINARY_DIR}/gpgpu.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/gpgpu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
