# fpdctl view: the server, the sink and the framing table (view/), and the
# page (view/page/) embedded as byte arrays. Boost.Beast is header-only, in
# Boost 1.74 beside Asio; JSON is nlohmann-json (header-only); TIFF from libtiff.
find_package(TIFF REQUIRED)
find_path(FPD_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)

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
  ${FPD_VIEW_DIR}/SharedLibrary.cpp
  ${FPD_VIEW_DIR}/ViewHub.cpp
  ${FPD_VIEW_DIR}/ViewServer.cpp
  ${FPD_VIEW_DIR}/ViewSink.cpp
  ${FPD_VIEW_PAGE_CPP})
target_include_directories(fpdview PUBLIC ${FPD_VIEW_DIR} ${FPD_NLOHMANN_JSON_INCLUDE})
target_link_libraries(fpdview PUBLIC fpdsim PNG::PNG TIFF::TIFF ${CMAKE_DL_LIBS})
target_include_directories(fpdview PUBLIC ${PROJECT_SOURCE_DIR}/include ${FPD_GENERATED_INCLUDE_DIR})
target_include_directories(fpdctl PRIVATE ${FPD_VIEW_DIR})
target_link_libraries(fpdctl PRIVATE fpdview)
