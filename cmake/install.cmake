# Installs the library, its headers under include/gpgpu/, the CMake package
# (find_package(gpgpu), target gpgpu::gpgpu) and gpgpu.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS gpgpu gpgpu_classic EXPORT gpgpuTargets)
# The toolkit is MIT-licensed; the licence goes with every install.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gpgpu)
# The public headers, each at its path below include/gpgpu/: what
# <gpgpu/gpgpu.h> and the original API's headers (gpu/kernel.h and the kernel
# sites, gpu/view.h) include, and nothing else. The window, the headless
# context, the fork guard and the site's inner steps stay in the library.
# tests/headers compiles each of these alone from a folder of only these.
set(GPGPU_PUBLIC_HEADERS
    gpgpu.h
    rules/dialect.h
    rules/error.h
    rules/format.h
    rules/grid.h
    rules/host.h
    rules/names.h
    rules/params.h
    gl/context.h
    gl/entry.h
    gl/points.h
    gl/program.h
    gl/storage_pool.h
    gl/texture.h
    gl/transfer.h
    lib/array.h
    lib/expr.h
    lib/kernel.h
    lib/ndimage.h
    lib/picture.h
    lib/random.h
    lib/reduce.h
    lib/scatter.h
    classic/context.h
    classic/fatal.h
    classic/framebuffer.h
    classic/global_names.h
    classic/show.h
    classic/site.h
    classic/timing.h)
# The original API's paths, each a header that includes the layers' own.
set(GPGPU_CLASSIC_PATHS
    glsl/dialect.h
    glsl/error.h
    glsl/fatal.h
    glsl/program.h
    gpu/array.h
    gpu/format.h
    gpu/global_names.h
    gpu/grid.h
    gpu/host.h
    gpu/kernel.h
    gpu/names.h
    gpu/params.h
    gpu/picture.h
    gpu/reduce.h
    gpu/site.h
    gpu/texture.h
    gpu/timing.h
    gpu/transfer.h
    gpu/view.h
    window/gl_entry.h
    window/gl_state.h
    window/storage_pool.h)
foreach(header ${GPGPU_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gpgpu/${folder})
endforeach()
foreach(header ${GPGPU_CLASSIC_PATHS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/classic/include/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gpgpu/${folder})
endforeach()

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

# pkg-config. GLEW and GL are public: programs call GL through GLEW.
# A static libgpgpu leaves its own dependencies (GLUT, Xlib, libpng, libdl)
# to the program's link line, so they are public there and private to a
# shared one, which a headless program then links without GLUT.
set(GPGPU_PC_REQUIRES "gl")
set(GPGPU_PC_CFLAGS "")
set(GPGPU_PC_LIBS "")
# GLEW by its glew.pc where that names the folder of a GLEW library. Debian
# 12's names libdir=/usr/lib64, which holds no GLEW (only the loader's link),
# so that `pkg-config --libs gpgpu` would hand on -L/usr/lib64; there the
# GLEW this build links stands in for it, its folders named only where the
# compiler would not look anyway.
set(glew_name GLEW)
set(glew_dir "")
get_target_property(glew_library GLEW::GLEW IMPORTED_LOCATION_RELEASE)
if(NOT glew_library)
  get_target_property(glew_library GLEW::GLEW IMPORTED_LOCATION)
endif()
if(glew_library)
  get_filename_component(glew_dir "${glew_library}" DIRECTORY)
  get_filename_component(glew_name "${glew_library}" NAME_WE)
  string(REGEX REPLACE "^lib" "" glew_name "${glew_name}")
endif()
find_package(PkgConfig QUIET)
set(glew_pc_libdir "")
set(glew_pc_libraries "")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(glew_pc_libdir glew libdir)
  if(glew_pc_libdir)
    file(GLOB glew_pc_libraries "${glew_pc_libdir}/lib${glew_name}.*")
  endif()
endif()
if(glew_pc_libraries)
  string(PREPEND GPGPU_PC_REQUIRES "glew ")
else()
  if(glew_dir AND NOT glew_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    string(APPEND GPGPU_PC_LIBS " -L${glew_dir}")
  endif()
  string(APPEND GPGPU_PC_LIBS " -l${glew_name}")
  foreach(dir ${GLEW_INCLUDE_DIRS})
    if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      string(APPEND GPGPU_PC_CFLAGS " -I${dir}")
    endif()
  endforeach()
endif()
set(own_libs "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND own_libs " -l${lib}")
endforeach()
# gpgpu-classic.pc adds the original API's library, whose window needs GLUT
# and Xlib, to gpgpu.pc.
if(BUILD_SHARED_LIBS)
  set(GPGPU_PC_REQUIRES_PRIVATE "libpng")
  set(GPGPU_PC_LIBS_PRIVATE "${own_libs}")
  set(GPGPU_CLASSIC_PC_REQUIRES "gpgpu")
  set(GPGPU_CLASSIC_PC_REQUIRES_PRIVATE "glut x11")
else()
  string(APPEND GPGPU_PC_REQUIRES " libpng")
  string(APPEND GPGPU_PC_LIBS "${own_libs}")
  set(GPGPU_PC_REQUIRES_PRIVATE "")
  set(GPGPU_PC_LIBS_PRIVATE "")
  set(GPGPU_CLASSIC_PC_REQUIRES "gpgpu glut x11")
  set(GPGPU_CLASSIC_PC_REQUIRES_PRIVATE "")
endif()
foreach(field CFLAGS LIBS LIBS_PRIVATE)
  string(STRIP "${GPGPU_PC_${field}}" GPGPU_PC_${field})
endforeach()
# libdir and includedir are where install() puts the library and headers:
# GNUInstallDirs' folders for the configured prefix (on Debian
# lib/x86_64-linux-gnu under /usr, lib under /usr/local), below ${prefix}.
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
foreach(pc gpgpu gpgpu-classic)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
