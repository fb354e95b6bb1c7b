// The gateway writes task objects itself; they must stay byte for byte the JSON of as_dict().
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/remote_gateway/remote_gateway.h"

namespace qm {
namespace {

TEST(GatewayTaskJson, IsTheCompactJsonOfTheTaskMap) {
    Task plain{
        "1a2b3c4d",  "remote",       "修复测试", "/home/user/项目",     "codex",
        STATUS_DONE, "已经修好了。", 120,        "2025-03-01T09:05:07", "2025-03-01T09:06:00"};
    Task awkward = plain;
    awkward.prompt = "quote \" backslash \\ slash / tab\t newline\n cr\r bell\x07 nul";
    awkward.prompt.push_back('\0');
    awkward.prompt += " \x1f end \x7f";
    awkward.output = "<script>alert('x')</script> & \b\f 😀";
    awkward.workspace = "C:\\Users\\用户\\Work";
    awkward.total_tokens = 9223372036854775807LL;
    Task empty;
    empty.total_tokens = 0;
    for (const Task& task : {plain, awkward, empty}) {
        SCOPED_TRACE(task.prompt);
        EXPECT_EQ(task_json(task), task.as_dict().dump(-1, ' ', false));
    }
}

TEST(GatewayTaskJson, BrokenBytesStillMakeValidJson) {
    Task task;
    task.output = "ok \xff\xfe tail";
    const auto parsed = nlohmann::json::parse(task_json(task), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["output"].get<std::string>().substr(0, 3), "ok ");
}

}  // namespace
}  // namespace qm
