add_executable(view_expected_frame tools/view/ExpectedFrame.cpp)
target_link_libraries(view_expected_frame PRIVATE fpdsim)

if(FPD_DEBIAN_PYTHON3 AND NOT FPD_SANITIZE AND NOT FPD_TSAN)
  add_test(NAME tools.ViewBrowser COMMAND ${FPD_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tools/view/browser_test.py
    --fpdctl $<TARGET_FILE:fpdctl> --expected $<TARGET_FILE:view_expected_frame>)
  set_tests_properties(tools.ViewBrowser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
