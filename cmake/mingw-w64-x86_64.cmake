# Cross-build for Windows x64 with Debian's mingw-w64 (posix thread model);
# the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FPD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FPD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FPD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FPD_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${FPD_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${FPD_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries built for mingw (Boost, GoogleTest) are found below the
# prefixes named in FPD_MINGW_PREFIXES, never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${FPD_MINGW_TRIPLET} ${FPD_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FPD_MINGW_PREFIXES)

# Everything linked statically, so that the programs and the DLL need only
# the system's DLLs (a clean Wine prefix has no libstdc++ or winpthread).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs (and the test discovery at build time) run under Wine,
# headless and quiet, in a prefix of the build folder's own.
find_program(FPD_WINE NAMES wine wine64)
if(FPD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    ${FPD_WINE})
endif()
set(Boost_USE_STATIC_LIBS ON)
