// Code loaded on first use: the platform's module loader and the readers module beside the
// program.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/feishu_client/feishu_connection_module.h"
#include "core/reader_module.h"
#include "platform/autostart.h"
#include "platform/module.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// load_module reports failure as a runtime_error whose message names the file it tried.
TEST(ModuleLoading, AMissingFileIsReportedWithTheSystemsReason) {
    test::TempDir dir("qm-modules");
    try {
        platform::load_module(dir.path() / "absent.so");
        ADD_FAILURE() << "loaded a file that does not exist";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("absent.so"), std::string::npos) << error.what();
    }
}

// A real module is planted in the working folder under a bare name; loading by that bare name must
// throw, while the full path below loads the same bytes.
TEST(ModuleLoading, ABareNameIsNeverLookedUpInTheWorkingFolder) {
    test::TempDir dir("qm-modules");
    fs::copy_file(platform::current_executable().parent_path() / "quenmoral-readers.so",
                  dir.path() / "libqm-planted.so");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_THROW(platform::load_module("libqm-planted.so"), std::runtime_error);
    // The same file by its full path loads, so only the lookup refused it.
    EXPECT_NO_THROW(platform::load_module(dir.path() / "libqm-planted.so"));
    // EXPECT_THROW and EXPECT_NO_THROW do not abort, so the working folder is restored on both
    // outcomes.
    fs::current_path(before);
}

// A bare library name that is not in the working folder resolves through the system's library
// search; symbol() gives null, not an exception, for a name the module lacks.
TEST(ModuleLoading, SymbolsAreFoundByNameAndAnUnknownNameIsNull) {
    const auto module = platform::load_module("libcurl.so.4");
    EXPECT_NE(module->symbol("curl_easy_init"), nullptr);
    EXPECT_EQ(module->symbol("qm_no_such_symbol"), nullptr);
}

// Both modules must sit beside the executable, and the version in each module's head must equal
// the constant compiled into this test, so a module left from another build fails.
TEST(ProgramModules, AreBesideTheProgramAndOfThisBuild) {
    const fs::path folder = platform::current_executable().parent_path();
    ASSERT_TRUE(fs::exists(folder / "quenmoral-readers.so"));
    EXPECT_EQ(readers::module().head.version, readers::kModuleVersion);
    ASSERT_TRUE(fs::exists(folder / "quenmoral-feishu.so"));
    EXPECT_EQ(feishu::connection_module().head.version, feishu::kConnectionModuleVersion);
}

}  // namespace
}  // namespace qm
