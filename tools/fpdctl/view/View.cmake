# fpdctl view: the server, the sink and the framing table (view/), and the
# page (view/page/) embedded as byte arrays. Boost.Beast is header-only, in
# Boost 1.74 beside Asio; JSON is nlohmann-json (header-only); TIFF from libtiff.
# nlohmann-json is header-only and the same for every target: the cross
# build takes Debian's copy too, through a folder of the build tree that
# holds only a link to it (the host's other headers stay out of sight).
find_path(FPD_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(FPD_JSON_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${FPD_JSON_INCLUDE_DIR})
file(CREATE_LINK ${FPD_NLOHMANN_JSON_INCLUDE}/nlohmann ${FPD_JSON_INCLUDE_DIR}/nlohmann COPY_ON_ERROR SYMBOLIC)
if(WIN32)
  # No libpng or libtiff for mingw in Debian: 16-bit PNGs with zlib, no TIFF.
  find_package(ZLIB REQUIRED)
  set(FPD_VIEW_IMAGE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fpdctl/view/PngZlib.cpp)
  set(FPD_VIEW_IMAGE_LIBS ZLIB::ZLIB)
  set_source_files_properties(fpdctl/Png.cpp PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(fpdctl PRIVATE fpdctl/PngWin32.cpp)
else()
  find_package(TIFF REQUIRED)
  set(FPD_VIEW_IMAGE_LIBS PNG::PNG TIFF::TIFF)
endif()

set(FPD_VIEW_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fpdctl/view)
set(FPD_VIEW_PAGE_FILES index.html style.css main.js protocol.js frame.js figures.js states.js log.js
  console.js sim.js)
set(FPD_VIEW_PAGE_DEPENDS ${FPD_VIEW_PAGE_FILES})
list(TRANSFORM FPD_VIEW_PAGE_DEPENDS PREPEND ${FPD_VIEW_DIR}/page/)
string(REPLACE ";" "|" FPD_VIEW_PAGE_LIST "${FPD_VIEW_PAGE_FILES}")
set(FPD_VIEW_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/fpdctl-view-page.cpp)
add_custom_command(OUTPUT ${FPD_VIEW_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${FPD_VIEW_PAGE_CPP} -DDIR=${FPD_VIEW_DIR}/page
    -DFILES=${FPD_VIEW_PAGE_LIST} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  DEPENDS ${FPD_VIEW_PAGE_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  COMMENT "Embedding the view's page" VERBATIM)

# Everything of the view, also for the tests (which add the
# pieces of fpdctl it uses: Cli.cpp, OpenWatch.cpp, Terminal.cpp).
add_library(fpdview STATIC
  ${FPD_VIEW_DIR}/DemoFraming.cpp
  ${FPD_VIEW_DIR}/FrameFiles.cpp
  ${FPD_VIEW_DIR}/FrameHandover.cpp
  ${FPD_VIEW_DIR}/Framing.cpp
  ${FPD_VIEW_DIR}/LogTail.cpp
  ${FPD_VIEW_DIR}/Messages.cpp
  ${FPD_VIEW_DIR}/Render.cpp
  ${FPD_VIEW_DIR}/RequestChecks.cpp
  ${FPD_VIEW_DIR}/SharedLibrary.cpp
  ${FPD_VIEW_DIR}/ViewHub.cpp
  ${FPD_VIEW_DIR}/ViewServer.cpp
  ${FPD_VIEW_DIR}/ViewSink.cpp
  ${FPD_VIEW_PAGE_CPP}
  ${FPD_VIEW_IMAGE_SOURCES})
# The server is the build's heaviest file (Boost.Beast's templates): it
# compiles outside the unity batches, beside the rest, and at -O1, which
# takes a third off its compile. It only moves messages between sockets and
# the hub; the frames' pixels are rendered elsewhere. In the sanitized
# builds it carries AddressSanitizer alone: UndefinedBehaviorSanitizer's
# checks over Beast's templates double its compile time, while what reads
# what a client sends (RequestChecks.cpp, Messages.cpp) keeps both.
set_source_files_properties(${FPD_VIEW_DIR}/ViewServer.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# <windows.h> there would come before Asio's <winsock2.h> in a batch.
set_source_files_properties(${FPD_VIEW_DIR}/SharedLibrary.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
if(FPD_SANITIZE)
  set_source_files_properties(${FPD_VIEW_DIR}/ViewServer.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
else()
  set_source_files_properties(${FPD_VIEW_DIR}/ViewServer.cpp PROPERTIES COMPILE_OPTIONS -O1)
endif()
target_include_directories(fpdview PUBLIC ${FPD_VIEW_DIR} ${FPD_JSON_INCLUDE_DIR})
target_link_libraries(fpdview PUBLIC fpdsim ${FPD_VIEW_IMAGE_LIBS} ${CMAKE_DL_LIBS})
target_include_directories(fpdview PUBLIC ${PROJECT_SOURCE_DIR}/include ${FPD_GENERATED_INCLUDE_DIR})
target_include_directories(fpdctl PRIVATE ${FPD_VIEW_DIR})
target_link_libraries(fpdctl PRIVATE fpdview)
