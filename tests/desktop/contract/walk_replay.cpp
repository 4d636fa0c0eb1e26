// The calls the walks' pages made against their fake shell, replayed through the program's
// own dispatcher, one walk against one fresh service double: no call may be refused as an
// unknown command or for its arguments. Run by ctest after the walks (web_ui_contract_replay),
// which give the folder of their logs and the names of the walks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop/call_replay.h"

namespace vm::test {
namespace {

std::vector<std::string> walks() {
  std::vector<std::string> out;
  const char* list = std::getenv("VAULTMERE_UI_WALKS");
  for (std::string_view rest = list ? list : ""; !rest.empty();) {
    auto comma = rest.find(',');
    if (auto name = rest.substr(0, comma); !name.empty()) out.emplace_back(name);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

TEST(WalkLogs, AreNamed) {
  EXPECT_NE(std::getenv("VAULTMERE_UI_ARTIFACTS"), nullptr) << "run through ctest: web_ui_contract_replay";
  EXPECT_FALSE(walks().empty()) << "run through ctest: web_ui_contract_replay";
}

class WalkReplay : public CallReplayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(WalkReplay, TheDispatcherRefusesNoCallOfTheWalk) {
  const char* artifacts = std::getenv("VAULTMERE_UI_ARTIFACTS");
  ASSERT_NE(artifacts, nullptr);
  auto log = std::filesystem::path(artifacts) / GetParam() / "calls.jsonl";
  auto calls = read_call_log(log);
  ASSERT_TRUE(calls) << calls.error();
  ASSERT_FALSE(calls->empty()) << log << " holds no call";
  for (const auto& refusal : replay(*calls)) ADD_FAILURE() << refusal.to_string(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkReplay, ::testing::ValuesIn(walks()),
                         [](const ::testing::TestParamInfo<std::string>& walk) { return walk.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WalkReplay);

}  // namespace
}  // namespace vm::test
