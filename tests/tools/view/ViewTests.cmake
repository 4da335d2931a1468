add_executable(view_expected_frame tools/view/ExpectedFrame.cpp)
target_link_libraries(view_expected_frame PRIVATE fpdsim)

if(FPD_DEBIAN_PYTHON3 AND NOT FPD_SANITIZE AND NOT FPD_TSAN)
  add_test(NAME tools.ViewBrowser COMMAND ${FPD_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tools/view/browser_test.py
    --fpdctl $<TARGET_FILE:fpdctl> --expected $<TARGET_FILE:view_expected_frame>)
  set_tests_properties(tools.ViewBrowser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The parts without a browser: the example framing built in this tree as the
# plug-in under test, beside a framing of a later version.
enable_language(C)
add_library(view_example_framing MODULE ${PROJECT_SOURCE_DIR}/examples/framing/framing.c)
add_library(view_wrong_version_framing MODULE tools/view/WrongVersionFraming.c)
foreach(t view_example_framing view_wrong_version_framing)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${t} PROPERTIES C_VISIBILITY_PRESET hidden)
endforeach()
add_executable(test_view tools/view/ViewTest.cpp
  ${PROJECT_SOURCE_DIR}/tools/fpdctl/Cli.cpp ${PROJECT_SOURCE_DIR}/tools/fpdctl/OpenWatch.cpp
  ${PROJECT_SOURCE_DIR}/tools/fpdctl/Terminal.cpp)
target_link_libraries(test_view PRIVATE fpdview fpdconn GTest::gtest_main)
target_compile_definitions(test_view PRIVATE
  FPD_EXAMPLE_FRAMING="$<TARGET_FILE:view_example_framing>"
  FPD_WRONG_VERSION_FRAMING="$<TARGET_FILE:view_wrong_version_framing>"
  FPD_NOT_A_FRAMING="$<TARGET_FILE:fpdconn>")
target_compile_options(test_view PRIVATE ${FPD_TEST_OPTIMIZE})
add_dependencies(test_view view_example_framing view_wrong_version_framing)
gtest_discover_tests(test_view DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS tsan)

# Under ThreadSanitizer it drives fpdctl view's threads (I/O, render, worker,
# recorder) beside the connection's; a report ends fpdctl with an error.
if(FPD_DEBIAN_PYTHON3)
  add_test(NAME tools.ViewServer COMMAND ${FPD_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tools/view/server_test.py
    --fpdctl $<TARGET_FILE:fpdctl>)
  set_tests_properties(tools.ViewServer PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS tsan)
endif()
