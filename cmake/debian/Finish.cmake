# Run by cpack after the DEB generator (CPACK_POST_BUILD_SCRIPTS), on every
# package it made:
#  - ELF files lose the .comment section (the compilers' version strings),
#    which CPack's strip keeps;
#  - the packages named in CPACK_FPD_MULTIARCH_SAME_PACKAGES, and their
#    -dbgsym packages, get "Multi-Arch: same", and lose the postinst/postrm
#    that only call ldconfig (their triggers file activates the ldconfig
#    trigger instead);
#  - debug files are not executable, md5sums is written afresh, with paths inside the package (CPack 3.25
#    writes the build tree's paths into the -dbgsym packages' md5sums).
# Each is unpacked with dpkg-deb -R and built again with root as owner, in
# CPack's compression (CPACK_DEBIAN_COMPRESSION_TYPE, gzip by default; xz
# would add seconds per -dbgsym package to every packaging run).
find_program(FPD_DPKG_DEB dpkg-deb REQUIRED)
find_program(FPD_OBJCOPY objcopy REQUIRED)
set(compression gzip)
if(CPACK_DEBIAN_COMPRESSION_TYPE MATCHES "^(gzip|xz|zstd|none)$")
  set(compression ${CPACK_DEBIAN_COMPRESSION_TYPE})
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${FPD_DPKG_DEB} -f ${deb} Package OUTPUT_VARIABLE pkg OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" base "${pkg}")
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish-${pkg})
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${FPD_DPKG_DEB} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(IS_SYMLINK ${tree}/${f})
      continue()
    endif()
    if(f MATCHES "^usr/lib/debug/")
      file(CHMOD ${tree}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(READ ${tree}/${f} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46" AND pkg STREQUAL base)
      execute_process(COMMAND ${FPD_OBJCOPY} --remove-section=.comment ${tree}/${f} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(MD5 ${tree}/${f} md5)
    string(APPEND sums "${md5}  ${f}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  if(base IN_LIST CPACK_FPD_MULTIARCH_SAME_PACKAGES)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
      file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
    foreach(script postinst postrm)
      if(EXISTS ${tree}/DEBIAN/${script} AND EXISTS ${tree}/DEBIAN/triggers)
        file(STRINGS ${tree}/DEBIAN/${script} lines REGEX "^[^#]")
        list(FILTER lines EXCLUDE REGEX "^set -e$|ldconfig|^if \\[ \"\\$1\" = \"[a-z]+\" \\]; then$|^fi$|^ *$")
        if(lines)
          message(FATAL_ERROR "${pkg}: ${script} does more than call ldconfig: ${lines}")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endforeach()
  endif()
  execute_process(COMMAND ${FPD_DPKG_DEB} --root-owner-group -Z${compression} -b ${tree} ${deb} OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
