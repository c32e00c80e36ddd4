/*
 * Checks that posts reach a watcher in order and once each, whether made by post or by another
 * process, and that names and the default folder follow their rules. Each test has its own
 * temporary folder; the second also changes XDG_RUNTIME_DIR for the whole process and puts a saved
 * value back at its end.
 */
#include "platform/notify/notifications.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "base/process/child.h"

namespace {

using namespace kest::platform::notify;
using namespace std::chrono_literals;

TEST(Notifications, APostFromAnotherProcessIsSeenOnceAndAgainWhenRepeated) {
  auto dir = *kest::files::TemporaryDirectory::create("notify-");
  const auto folder = dir.path() / "kest" / "notifications";
  auto watcher = Watcher::open(folder);
  ASSERT_TRUE(watcher) << watcher.error().chain();
  EXPECT_TRUE(watcher->wait(10ms)->empty());

  // Another process posts: a marker renamed in from beside its final name.
  kest::process::Command command;
  command.program = "/bin/sh";
  // The word sh becomes $0 and the folder $1. The shell creates an empty file and moves it to its
  // name, the two steps post takes, so this checks the folder protocol without calling post.
  command.args = {"-c", "cd \"$1\" && : > .post-x && mv .post-x com.kest.desktop.drive.stopping.A", "sh",
                  folder.string()};
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  // Once the shell has ended, the rename is already queued for the watcher.
  ASSERT_TRUE(child->wait()->success());
  auto seen = watcher->wait(2s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, std::vector<std::string>{"com.kest.desktop.drive.stopping.A"});

  // A repeated post over the standing marker arrives again; order is kept.
  ASSERT_TRUE(post("com.kest.desktop.drive.stopping.A", folder));
  ASSERT_TRUE(post("b", folder));
  seen = watcher->wait(2s);
  EXPECT_EQ(*seen, (std::vector<std::string>{"com.kest.desktop.drive.stopping.A", "b"}));
  EXPECT_TRUE(watcher->wait(10ms)->empty());
}

TEST(Notifications, NamesMustBePlainAndTheFolderFollowsTheRuntimeDirectory) {
  auto dir = *kest::files::TemporaryDirectory::create("notify-");
  for (const char* name : {"", ".hidden", "a/b"}) EXPECT_EQ(post(name, dir.path()).error().sys_errno(), EINVAL) << name;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto watcher = Watcher::open();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(post("hello"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kest" / "notifications" / "hello"));
  EXPECT_EQ(*watcher->wait(2s), std::vector<std::string>{"hello"});
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_folder().error().sys_errno(), ENOENT);
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
