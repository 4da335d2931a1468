// A directory of the running test's own under the temporary directory,
// named by the test and the process: runs of the same test side by side
// (other builds on the machine share the temporary directory) never write
// into each other's files. The directories of a run whose tests all passed
// are removed at its end; a failed run leaves them to look at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fpdtest {

namespace detail {

class TestDirCleanup : public ::testing::Environment {
public:
    void Add(const std::filesystem::path& d) { m_dirs.push_back(d); }
    void TearDown() override {
        if (!::testing::UnitTest::GetInstance()->Passed()) return;
        std::error_code ignored;
        for (const auto& d : m_dirs) std::filesystem::remove_all(d, ignored);
    }

private:
    std::vector<std::filesystem::path> m_dirs;
};

// Registered before main, as environments must be; gtest owns it.
inline TestDirCleanup* const g_testDirCleanup =
    static_cast<TestDirCleanup*>(::testing::AddGlobalTestEnvironment(new TestDirCleanup));

}  // namespace detail

// Emptied first; prefix names the suite of tests that made it.
inline std::filesystem::path TestDir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path d = std::filesystem::temp_directory_path() /
                                    (prefix + info->test_suite_name() + "-" + info->name() + "-" +
                                     std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    detail::g_testDirCleanup->Add(d);
    return d;
}

}  // namespace fpdtest
