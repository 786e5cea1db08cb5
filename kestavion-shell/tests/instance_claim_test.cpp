// The single-instance role taken before the shell exists: a later start hands over to the claim's
// holder (queued until its shell runs, then delivered to the second-instance callback); a claim
// let go, or the shell built with it ending, frees the role.
#include <gtest/gtest.h>

#include <future>

#include "kestavion_shell/instance.hpp"
#include "shell_test_support.hpp"

using namespace shell_test;
using kestavion_shell::BuildError;
using kestavion_shell::claim_single_instance;

namespace {

// A second start with `args` while the first holds `claim` and has no shell yet; then the first's
// shell is built with the claim and runs until the hand-over arrives.
struct HandOver {
  std::unique_ptr<kestavion_shell::Shell> shell;
  std::expected<std::shared_ptr<kestavion_shell::InstanceClaim>, BuildError> second;
  std::vector<std::string> handed;
};

HandOver hand_over(const std::shared_ptr<kestavion_shell::InstanceClaim>& claim, const std::filesystem::path& data,
                   const std::filesystem::path& control, std::vector<std::string> args) {
  // The second start connects while the first has no shell yet; its hand-over waits for one.
  auto second = std::async(std::launch::async, [&] { return claim_single_instance(args, data); });
  std::promise<std::vector<std::string>> handed;
  kestavion_shell::ShellConfig config;
  config.port = 0;
  config.data_dir = data;
  config.test_control = control;
  config.instance = claim;
  config.on_second_instance = [&handed](kestavion_shell::Shell& shell, const std::vector<std::string>& got,
                                        const std::string&) {
    handed.set_value(got);
    shell.exit(0);
  };
  auto shell = kestavion_shell::Shell::build(std::move(config), test_context());
  if (!shell) {
    ADD_FAILURE() << shell.error().display();
    return {nullptr, second.get(), {}};
  }
  EXPECT_EQ((*shell)->run(), 0);
  auto result = second.get();
  return {std::move(*shell), std::move(result), handed.get_future().get()};
}

}  // namespace

TEST(InstanceClaim, LaterStartHandsOverToTheShellBuiltWithTheClaim) {
  DesktopReset desktop;
  kestavion_testing::TempDir dir("kv-claim");
  const auto data = dir.path() / "data";

  auto first = claim_single_instance({"erster"}, data);
  ASSERT_TRUE(first) << first.error().display();
  auto run = hand_over(*first, data, dir.path() / "ctl.sock", {"zweiter", "--x"});
  ASSERT_TRUE(run.shell);
  ASSERT_FALSE(run.second);
  EXPECT_EQ(run.second.error().kind, BuildError::Kind::HandedOver);
  EXPECT_EQ(run.second.error().exit_code(), 0);
  EXPECT_EQ(run.handed, (std::vector<std::string>{"zweiter", "--x"}));

  // The claim is the shell's now: a second shell cannot take it again.
  kestavion_shell::ShellConfig again;
  again.port = 0;
  again.data_dir = data;
  again.instance = *first;
  auto refused = kestavion_shell::Shell::build(std::move(again), test_context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BuildError::Kind::Failed);

  // Once the shell and the claim are gone, the next start is the first again.
  run.shell.reset();
  first->reset();
  auto third = claim_single_instance({"dritter"}, data);
  EXPECT_TRUE(third);
}

TEST(InstanceClaim, AClaimLetGoWithoutAShellFreesTheRole) {
  kestavion_testing::TempDir dir("kv-claim");
  auto first = claim_single_instance({}, dir.path());
  ASSERT_TRUE(first);
  first->reset();
  auto next = claim_single_instance({}, dir.path());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(*next);
}

// A data folder deeper than a socket address can name (without XDG_RUNTIME_DIR the socket lives
// in it): the first start still listens and a later start still hands over.
TEST(InstanceClaim, ADeepDataFolderStillHandsOver) {
  DesktopReset desktop;
  kestavion_testing::TempDir dir("kv-claim");
  kestavion_platform::env::ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}});
  const auto data = dir.path() / std::string(80, 'd') / std::string(80, 'e') / "Kestavion";
  ASSERT_GT((data / ".runtime" / "instance.sock").string().size(), 108u);

  auto first = claim_single_instance({"erster"}, data);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)->runtime_dir(), data / ".runtime");
  auto run = hand_over(*first, data, dir.path() / "ctl.sock", {"zweiter"});
  ASSERT_FALSE(run.second);
  EXPECT_EQ(run.second.error().kind, BuildError::Kind::HandedOver) << run.second.error().display();
  EXPECT_EQ(run.handed, (std::vector<std::string>{"zweiter"}));
}
