# Install rules (GNUInstallDirs paths), the CMake package (fpdconn::fpdconn),
# the relocatable pkg-config file, and the Debian packages (CPack DEB).
#
# Install components, one Debian package each:
#   runtime  libfpdconn0      libfpdconn.so.0 and its real file
#   dev      libfpdconn-dev   headers (Version.h too), the unversioned .so link,
#                             the CMake and pkg-config files, README, guides, examples
#   tools    fpdconn-tools    fpdctl
#   python   python3-fpdconn
# Any other component <c> becomes the package fpdconn-<c>. A component only
# needs install rules with COMPONENT <c> anywhere before this file is
# included: it then gets its package name, the licence as
# share/doc/<package>/copyright, and a dependency on libfpdconn0 of the same
# version (set CPACK_COMPONENT_<C>_DEPENDS before this file to change that).
include(CMakePackageConfigHelpers)

set(FPD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fpdconn)
set(FPD_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the library ------------------------------------------------------------
install(TARGETS fpdconn EXPORT fpdconnTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/fpdconn/FpdConnection.h include/fpdconn/FpdViewFraming.h ${FPD_GENERATED_INCLUDE_DIR}/fpdconn/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fpdconn COMPONENT dev)
if(WIN32)
  install(FILES cmake/fpdconn.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# ---- CMake package: find_package(fpdconn) -> fpdconn::fpdconn ----------------
install(EXPORT fpdconnTargets NAMESPACE fpdconn:: DESTINATION ${FPD_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(cmake/fpdconnConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/fpdconnConfig.cmake INSTALL_DESTINATION ${FPD_CMAKE_PACKAGE_DIR})
# The major version tracks the positional interface, as the SONAME does.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/fpdconnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/fpdconnConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/fpdconnConfigVersion.cmake
  DESTINATION ${FPD_CMAKE_PACKAGE_DIR} COMPONENT dev)

# ---- pkg-config: paths relative to the .pc file, so that any copy of the
# installed tree (an unpacked .deb, a moved prefix) works unedited ----------
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "fpdconn installs relocatably: CMAKE_INSTALL_${dir} must be relative to the prefix")
  endif()
endforeach()
file(RELATIVE_PATH FPD_PC_TO_PREFIX "/prefix/${FPD_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" FPD_PC_TO_PREFIX "${FPD_PC_TO_PREFIX}")
configure_file(cmake/fpdconn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/fpdconn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/fpdconn.pc DESTINATION ${FPD_PKGCONFIG_DIR} COMPONENT dev)

# ---- documents: README at the top, the guides below docs/ and the examples
# below examples/ as in the source tree, so that the links between them hold
# in the installed copy ------------------------------------------------------
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
file(GLOB FPD_DOC_FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.dot)
install(FILES ${FPD_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT dev)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev
  FILES_MATCHING PATTERN "*.cpp" PATTERN "*.c" PATTERN "*.md" PATTERN "CMakeLists.txt" PATTERN "build*" EXCLUDE)

# ---- fpdctl -------------------------------------------------------------------
if(TARGET fpdctl)
  # Found beside its library from any prefix; a system install (/usr) needs
  # no search path.
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RELATIVE_PATH FPD_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(fpdctl PROPERTIES INSTALL_RPATH "$ORIGIN/${FPD_BIN_TO_LIB}")
  endif()
  install(TARGETS fpdctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# ---- Debian packages ------------------------------------------------------------
set(FPD_PACKAGE_runtime libfpdconn0)
set(FPD_PACKAGE_dev libfpdconn-dev)
set(FPD_PACKAGE_tools fpdconn-tools)
set(FPD_PACKAGE_python python3-fpdconn)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "network transport library of a flat-panel X-ray detector kit\n"
  "fpdconn connects a detector-control program to a flat-panel detector: a UDP command\n"
  "channel with acknowledgements and resends, a heartbeat channel with link supervision and\n"
  "repair, and a TCP image channel whose units reach the program's sink in place.")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
  "fpdconn network transport library: development files\n"
  "The public header, the version header, the CMake package (find_package(fpdconn), target\n"
  "fpdconn::fpdconn), the pkg-config file and the programmer's guide.")
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
  "fpdconn network transport library: tools\n"
  "fpdctl: a simulated detector (fpdctl sim), a connection to a real or simulated detector\n"
  "(fpdctl connect) and an end-to-end demo (fpdctl demo).")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

get_cmake_property(FPD_COMPONENTS COMPONENTS)
list(REMOVE_ITEM FPD_COMPONENTS Unspecified)
foreach(comp IN LISTS FPD_COMPONENTS)
  string(TOUPPER "${comp}" COMP)
  if(NOT DEFINED FPD_PACKAGE_${comp})
    set(FPD_PACKAGE_${comp} fpdconn-${comp})
  endif()
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${FPD_PACKAGE_${comp}})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FPD_PACKAGE_${comp}}
    RENAME copyright COMPONENT ${comp})
  if(NOT comp STREQUAL "runtime" AND NOT DEFINED CPACK_COMPONENT_${COMP}_DEPENDS)
    set(CPACK_COMPONENT_${COMP}_DEPENDS runtime)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fpdconn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The fpdconn authors")
set(CPACK_PACKAGE_CONTACT "The fpdconn authors")
# No project-wide summary: CPack would put it before each component's own
# first line, which Debian reads as the package's summary.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${FPD_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# libfpdconn-dev and the others depend on libfpdconn0 of exactly this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Dependencies on system libraries come from dpkg-shlibdeps; it finds
# libfpdconn.so.0 (needed by fpdctl) in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(FPD_LIB_BUILD_DIR fpdconn LIBRARY_OUTPUT_DIRECTORY)
if(NOT FPD_LIB_BUILD_DIR)
  get_target_property(FPD_LIB_BUILD_DIR fpdconn BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${FPD_LIB_BUILD_DIR})
# libfpdconn0 carries a shlibs file, so that programs packaged against it get
# "libfpdconn0 (>= version)" from their own dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
