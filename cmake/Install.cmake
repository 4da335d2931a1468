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
set(FPD_PACKAGE_runtime libfpdconn0)
set(FPD_PACKAGE_dev libfpdconn-dev)
set(FPD_PACKAGE_tools fpdconn-tools)
set(FPD_PACKAGE_python python3-fpdconn)
# The system prefix is the Debian packages' layout: each package's documents
# under its own name, no run path needed. Any other prefix is a tree of its own.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(FPD_SYSTEM_PREFIX ON)
  set(FPD_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FPD_PACKAGE_dev})
else()
  set(FPD_SYSTEM_PREFIX OFF)
  set(FPD_DEV_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()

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

# ---- pkg-config: under /usr plain system paths, which pkg-config leaves out
# of the flags; under any other prefix paths relative to the .pc file, so
# that a copy of the installed tree (a moved prefix) works unedited --------
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "fpdconn installs relocatably: CMAKE_INSTALL_${dir} must be relative to the prefix")
  endif()
endforeach()
if(FPD_SYSTEM_PREFIX)
  set(FPD_PC_PREFIX /usr)
  set(FPD_PC_COMMENT "# Installed in the system prefix.")
else()
  file(RELATIVE_PATH FPD_PC_TO_PREFIX "/prefix/${FPD_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" FPD_PC_TO_PREFIX "${FPD_PC_TO_PREFIX}")
  set(FPD_PC_PREFIX "\${pcfiledir}/${FPD_PC_TO_PREFIX}")
  set(FPD_PC_COMMENT "# Paths are relative to this file, so a copied tree works as is.")
endif()
configure_file(cmake/fpdconn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/fpdconn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/fpdconn.pc DESTINATION ${FPD_PKGCONFIG_DIR} COMPONENT dev)

# ---- documents: README at the top, the guides below docs/ and the examples
# below examples/ as in the source tree, so that the links between them hold
# in the installed copy (the simulator's README, the committed capture and the
# dissector are what the README and the guides link to) ---------------------
install(FILES README.md LICENSE DESTINATION ${FPD_DEV_DOC_DIR} COMPONENT dev)
file(GLOB FPD_DOC_FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.png
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.dot ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.pcapng)
install(FILES ${FPD_DOC_FILES} DESTINATION ${FPD_DEV_DOC_DIR}/docs COMPONENT dev)
install(FILES sim/README.md DESTINATION ${FPD_DEV_DOC_DIR}/sim COMPONENT dev)
install(FILES tools/wireshark/fpdconn.lua DESTINATION ${FPD_DEV_DOC_DIR}/tools/wireshark COMPONENT dev)
install(DIRECTORY examples/ DESTINATION ${FPD_DEV_DOC_DIR}/examples COMPONENT dev
  FILES_MATCHING PATTERN "*.cpp" PATTERN "*.c" PATTERN "*.md" PATTERN "CMakeLists.txt" PATTERN "build*" EXCLUDE)

# ---- fpdctl -------------------------------------------------------------------
if(TARGET fpdctl)
  # Finds the library in its own tree from any prefix, also in a tree
  # unpacked from the packages: bin/../<libdir> (lib/<multiarch> under /usr),
  # and bin/../lib.
  file(RELATIVE_PATH FPD_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set(FPD_FPDCTL_RPATH "$ORIGIN/${FPD_BIN_TO_LIB}")
  if(NOT FPD_BIN_TO_LIB STREQUAL "../lib")
    list(APPEND FPD_FPDCTL_RPATH "$ORIGIN/../lib")
  endif()
  set_target_properties(fpdctl PROPERTIES INSTALL_RPATH "${FPD_FPDCTL_RPATH}")
  install(TARGETS fpdctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(FPD_FPDCTL_MAN_PAGE)
    # OPTIONAL: a build of the targets fpdconn and fpdctl alone has not made it.
    install(FILES ${FPD_FPDCTL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools OPTIONAL)
  endif()
endif()

# ---- Debian packages ------------------------------------------------------------
# Description lines stay within 80 characters (Debian's limit).
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "network transport library of a flat-panel X-ray detector kit\n"
  "fpdconn connects a detector-control program to a flat-panel detector: a UDP\n"
  "command channel with acknowledgements and resends, a heartbeat channel with\n"
  "link supervision and repair, and a TCP image channel whose units reach the\n"
  "program's sink in place.")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
  "fpdconn network transport library: development files\n"
  "The public header, the version header, the CMake package (find_package, target\n"
  "fpdconn::fpdconn), the pkg-config file, the programmer's guide and examples.")
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
  "fpdconn network transport library: tools\n"
  "fpdctl: a simulated detector (fpdctl sim), a connection to a real or simulated\n"
  "detector (fpdctl connect) and an end-to-end demo (fpdctl demo); the Wireshark\n"
  "dissector of the three channels.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

# The Debian revision of the packages, and the changelog every package
# carries as share/doc/<package>/changelog.Debian.gz (gzip -9n, so that the
# file does not change from build to build).
set(FPD_DEBIAN_REVISION 1)
set(FPD_DEBIAN_VERSION ${PROJECT_VERSION}-${FPD_DEBIAN_REVISION})
set(FPD_MAINTAINER "The fpdconn authors <fpdconn@example.org>" CACHE STRING
  "Maintainer of the Debian packages: name and address")
set(FPD_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(cmake/debian/changelog.in ${FPD_DEBIAN_DIR}/changelog.Debian @ONLY)
find_program(FPD_GZIP gzip)
if(FPD_GZIP)
  execute_process(COMMAND ${FPD_GZIP} -9nf ${FPD_DEBIAN_DIR}/changelog.Debian RESULT_VARIABLE FPD_GZIP_RC)
endif()
if(NOT FPD_GZIP OR NOT FPD_GZIP_RC EQUAL 0)
  message(FATAL_ERROR "gzip is needed for the Debian changelog")
endif()
configure_file(cmake/debian/symbols.in ${FPD_DEBIAN_DIR}/runtime/symbols @ONLY)
configure_file(cmake/debian/triggers ${FPD_DEBIAN_DIR}/runtime/triggers COPYONLY)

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
  install(FILES ${FPD_DEBIAN_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FPD_PACKAGE_${comp}} COMPONENT ${comp})
  if(FPD_SYSTEM_PREFIX)
    file(WRITE ${FPD_DEBIAN_DIR}/${comp}/lintian-overrides
      "# Built outside the Debian archive: there is no ITP bug for the first entry to close.\n"
      "${FPD_PACKAGE_${comp}}: initial-upload-closes-no-bugs\n")
    install(FILES ${FPD_DEBIAN_DIR}/${comp}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${FPD_PACKAGE_${comp}} COMPONENT ${comp})
  endif()
  if(NOT comp STREQUAL "runtime" AND NOT DEFINED CPACK_COMPONENT_${COMP}_DEPENDS)
    set(CPACK_COMPONENT_${COMP}_DEPENDS runtime)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fpdconn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FPD_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "The fpdconn authors")
set(CPACK_PACKAGE_CONTACT "${FPD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FPD_MAINTAINER}")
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
# libfpdconn0 carries a shlibs and a symbols file, so that programs packaged
# against it get "libfpdconn0 (>= version)" from their own dpkg-shlibdeps, and
# activates the ldconfig trigger (no maintainer scripts).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${FPD_DEBIAN_DIR}/runtime/symbols ${FPD_DEBIAN_DIR}/runtime/triggers)
# Every ELF file stripped; its debug information goes into a <package>-dbgsym
# package (.ddeb) beside it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# What CPack cannot say itself, mended in the finished packages by
# cmake/debian/Finish.cmake: libfpdconn0 is Multi-Arch: same, and it needs no
# postinst/postrm calling ldconfig (CPack writes them for every library in
# /usr/lib; the trigger does their work).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/Finish.cmake)
set(CPACK_FPD_MULTIARCH_SAME_PACKAGES ${FPD_PACKAGE_runtime})
include(CPack)
