#include "pellora/platform/updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "tar_builder.hpp"
#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using K = TarEntry::Kind;

// Every path under a folder with the content of its files (folders as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : test::read_file(e.path());
  }
  return out;
}

void make_old_install(const fs::path& prefix) {
  test::write_file(prefix / "bin/pellora-light", "old binary\n", 0755);
  test::write_file(prefix / "share/pellora-light/hooks/pellora-hook", "old hook\n", 0755);
  test::write_file(prefix / "share/pellora-light/old-only.txt", "gone after the update\n");
}

TEST(InstallArchive, ReplacesBinaryAndResourcesWithoutTouchingTheRunningFile) {
  test::TempDir tmp;
  fs::path prefix = tmp.path() / "prefix";
  make_old_install(prefix);
  // Stands for the running program: it must keep reading its own, old file.
  int running = ::open((prefix / "bin/pellora-light").c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  auto entries = test::good_update_entries("0.2.0");
  entries.push_back({"share/pellora-light/current-hook", "", K::Symlink, "hooks/pellora-hook"});
  entries.push_back(
      {"share/pellora-light/hook-copy", "", K::Hardlink, "share/pellora-light/hooks/pellora-hook"});
  auto r = install_update_archive(test::make_tar_gz(entries), prefix);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/current-hook"), "hook 0.2.0\n");
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/hook-copy"), "hook 0.2.0\n");

  EXPECT_EQ(test::read_file(prefix / "bin/pellora-light"), "#!/bin/sh\necho pellora-light 0.2.0\n");
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/hooks/pellora-hook"), "hook 0.2.0\n");
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/assets/tray/trafficTemplate.png"),
            "png 0.2.0");
  EXPECT_FALSE(fs::exists(prefix / "share/pellora-light/old-only.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((prefix / "bin/pellora-light").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  char buf[64] = {0};
  ASSERT_GT(::pread(running, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "old binary\n");
  ::close(running);

  // Only bin and share remain: the unpack folder and the previous resources are gone.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(prefix)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "share"}));
}

struct Refused {
  const char* name;
  std::vector<TarEntry> extra;  // added to a good archive
  const char* error;
  bool without_good_entries = false;
};

TEST(InstallArchive, RefusesArchivesThatWouldEscapeOrAreIncomplete) {
  const std::vector<Refused> cases = {
      {"parent path", {{"../escape", "x"}}, "escapes the install folder"},
      {"parent path inside", {{"bin/../../escape", "x"}}, "escapes the install folder"},
      {"deep parent path",
       {{"share/pellora-light/../../../../escape", "x"}},
       "escapes the install folder"},
      {"absolute path", {{"/tmp/pellora-escape-absolute", "x"}}, "escapes the install folder"},
      {"absolute link",
       {{"share/pellora-light/l", "", K::Symlink, "/etc/passwd"}},
       "link points outside"},
      {"climbing link",
       {{"share/pellora-light/l", "", K::Symlink, "../../../escape"}},
       "link points outside"},
      {"hard link out",
       {{"share/pellora-light/h", "", K::Hardlink, "../escape"}},
       "link points outside"},
      {"hard link inside",
       {{"share/pellora-light/h", "", K::Hardlink, "share/pellora-light/nope"}},
       "cannot unpack"},
      {"hard link to binary",
       {{"share/pellora-light/h", "", K::Hardlink, "bin/pellora-light"}},
       "link points outside"},
      {"other place", {{"etc/pellora.conf", "x"}}, "outside bin/pellora-light"},
      {"empty link", {{"share/pellora-light/l", "", K::Symlink, ""}}, "link points outside"},
      {"binary as folder",
       {{"bin/pellora-light", "", K::Folder, "", 0755},
        {"share/pellora-light/", "", K::Folder, "", 0755}},
       "unexpected kind",
       true},
      {"no binary", {{"share/pellora-light/a", "x"}}, "holds no bin/pellora-light", true},
      {"no resources",
       {{"bin/pellora-light", "x", K::File, "", 0755}},
       "holds no share/pellora-light",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    fs::path prefix = tmp.path() / "a/b/prefix";
    make_old_install(prefix);
    auto before = snapshot(tmp.path());

    std::vector<TarEntry> entries;
    if (!c.without_good_entries) entries = test::good_update_entries("0.2.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = install_update_archive(test::make_tar_gz(entries), prefix);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
  EXPECT_FALSE(fs::exists("/tmp/pellora-escape-absolute"));
}

TEST(InstallArchive, RefusesWhatIsNotAGzippedTar) {
  test::TempDir tmp;
  make_old_install(tmp.path());
  auto before = snapshot(tmp.path());
  auto r = install_update_archive("this is not an archive", tmp.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unreadable update archive"), std::string::npos);
  EXPECT_EQ(snapshot(tmp.path()), before);
}

// Runs the install as a user that may not write the prefix (nobody, when the tests run as root).
TEST(InstallArchive, UnwritablePrefixFailsClearlyAndChangesNothing) {
  test::TempDir tmp;
  fs::path prefix = tmp.path() / "prefix";
  make_old_install(prefix);
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(prefix / "bin", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_exec | fs::perms::others_exec);
  auto before = snapshot(tmp.path());
  std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = install_update_archive(archive, prefix);
    std::string text = r ? "installed" : r.error().message;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_NE(text.find("cannot install the update into"), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied (os error 13)"), std::string::npos) << text;
  EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST(InstallArchive, FailedBinarySwapPutsTheOldResourcesBack) {
  test::TempDir tmp;
  fs::path prefix = tmp.path();
  make_old_install(prefix);
  // A non-empty folder where the binary goes: the last rename fails after the resources moved.
  fs::remove(prefix / "bin/pellora-light");
  test::write_file(prefix / "bin/pellora-light/keep", "x");
  auto before = snapshot(prefix);

  auto r = install_update_archive(test::make_tar_gz(test::good_update_entries("0.2.0")), prefix);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot install the update into"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(snapshot(prefix), before);
}

}  // namespace
}  // namespace pellora::platform
