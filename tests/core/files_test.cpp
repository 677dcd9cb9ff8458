// What a write keeps of the user's file: each case on real files, the permission cases in a
// child process as an unprivileged user (nobody when the tests run as root).

#include "pellora/core/files.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

#include "pellora/testing/small_disk.hpp"
#include "pellora/testing/temp_dir.hpp"
#include "pellora/testing/unprivileged.hpp"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using pellora::testing::TempDir;

using pellora::testing::as_unprivileged;
using pellora::testing::fill_up;
using pellora::testing::give_to_unprivileged;
using pellora::testing::kUnprivilegedGid;
using pellora::testing::kUnprivilegedUid;
using pellora::testing::on_file_system;
using pellora::testing::on_small_disk;

// As root the tests set up other owners and drop to the unprivileged user in a child; otherwise
// the tester's own account plays that user, and the cases that need chown are left out.
bool root() {
  return ::geteuid() == 0;
}

// Flattens the result into one string, so that a lambda run in a child process can hand it back as
// text and one EXPECT_EQ covers success and failure: "ok", or a message such as "Permission denied
// (os error 13)".
std::string write_text(const fs::path& path, const std::string& text) {
  auto written = write_file_atomically(path, text);
  return written ? "ok" : written.error().message;
}

// A file that cannot be opened reads as an empty string. The texts compared in these tests are
// never empty, so a missing file shows up as a mismatch.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Taken before and after a write, two of these tell the two ways of writing apart: a replace gives
// the path another inode, a write in place keeps it.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Sorted because directory_iterator promises no order. Dot files are listed too, so a forgotten
// ".config.json.tmp-..." makes a comparison fail.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a test a folder in which the unprivileged user can create, rename and delete files.
// GoogleTest builds a new fixture object for each test, so the listings of one test do not see the
// files of another.
class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (root()) {
      // Without this the folder would stay root's, and a write in the unprivileged child could not
      // put a temporary file into it.
      ASSERT_EQ(::chown(dir_.path().c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
    }
  }
  // A file of the unprivileged user.
  fs::path make(const std::string& relative, const std::string& text, mode_t mode = 0644) {
    // The relative path must lead below dir_: as root, the loop further down walks up through the
    // parents and ends only on reaching dir_. An absolute path would take the place of dir_ here.
    fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed when this statement
    // ends. The mode follows afterwards because 0444 set earlier would refuse the open to an
    // ordinary user, and because chmod, unlike creation, is not cut by the umask.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    if (root()) {
      // Parent folders change hands as well: for "links/settings.json" first the file, then
      // "links". A folder left to root would count as one that refuses new files and change which
      // way of writing is tested.
      for (fs::path p = path; p != dir_.path(); p = p.parent_path())
        (void)!::chown(p.c_str(), kUnprivilegedUid, kUnprivilegedGid);
    }
    return path;
  }

  TempDir dir_;
};

TEST_F(WriteFile, AReplaceKeepsOwnerModeAclsAndExtendedAttributes) {
  const fs::path file = make("settings.json", "old", 0640);
  const std::string note = "kept";
  // Not every file system takes attributes in the "user." namespace, so a refusal skips the test
  // rather than failing it. The size leaves out the terminating NUL: 4 bytes are stored.
  if (::setxattr(file.c_str(), "user.pellora-note", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  // An ACL that names a user is only valid with a mask entry, hence the "m::rw-". The ids are
  // plain numbers, so no account has to exist for them.
  acl_t acl = acl_from_text("u::rw-,u:4242:rw-,g::r--,m::rw-,o::---");
  ASSERT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  if (root()) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);  // only root may give a file away
  }
  // The folder hands new files a default ACL; a file that had none must not gain one.
  const fs::path plain = make("plain.json", "old", 0600);
  // Set only now, with both files in place: a file created in the folder from here on takes the
  // entry for 4244 at birth. That includes a temporary file, so a replace has to take the entry
  // off again for plain.json.
  acl_t inherited = acl_from_text("u::rwx,u:4244:rwx,g::r-x,m::rwx,o::---");
  ASSERT_EQ(acl_set_file(dir_.path().c_str(), ACL_TYPE_DEFAULT, inherited), 0);
  acl_free(inherited);
  // Read after the ACL is set. With a mask the group bits of st_mode show the mask, so the 0640
  // given to make() has become 0660 by now, and a comparison with 0640 would fail.
  const struct stat before = stat_of(file);

  // Both writes run in the test process itself, not in the unprivileged child: as root it has to
  // hand the new file to 4242:4243, which an ordinary user may not do.
  ASSERT_EQ(write_text(file, "new"), "ok");
  ASSERT_EQ(write_text(plain, "new"), "ok");

  const struct stat after = stat_of(file);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // The attribute has no NUL of its own; the zeroed buffer supplies the one that EXPECT_STREQ
  // needs after the 4 bytes.
  char value[16] = {};
  EXPECT_EQ(::getxattr(file.c_str(), "user.pellora-note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  acl_t kept = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
  // Option 0 asks for the long entry names, so the text differs from the short form passed in
  // above. The id prints as 4242 only while no account has that number. The text comes from libacl
  // and goes back through acl_free, like the ACL itself.
  char* text = acl_to_any_text(kept, nullptr, ',', 0);
  EXPECT_STREQ(text, "user::rw-,user:4242:rw-,group::r--,mask::rw-,other::---");
  acl_free(text);
  acl_free(kept);
  // Returns 0 when the file has no entries beyond what its mode bits express, and 1 when there are
  // more, as an inherited entry for 4244 would be.
  EXPECT_EQ(acl_extended_file(plain.c_str()), 0);
  EXPECT_EQ(stat_of(plain).st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"plain.json", "settings.json"}));
}

// In these cases a new file under the old name would cut the tie to the other link, could not be
// created at all, or would end up with another group. The unchanged inode shows that the old file
// itself was written.
TEST_F(WriteFile, WritesInPlaceWhereAReplaceWouldLoseSomething) {
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // returns the file to write
    std::vector<fs::path> also_shows_the_text;
  };
  // Named once for three uses: prepare makes the link here, the new text is read through it, and
  // its file name joins the expected listing.
  const fs::path linked = dir_.path() / "links" / "other-name.json";
  std::vector<Case> cases = {
      {"a file with another hard link",
       [&] {
         fs::path f = make("links/settings.json", "old");
         fs::create_hard_link(f, linked);
         return f;
       },
       {linked}},
      {"a folder that refuses new files",
       [&] {
         // The file has to exist before the folder is locked, since 0555 stops its owner from
         // adding an entry. Root would pass over those bits, which is why the write below runs in
         // the unprivileged child.
         fs::path f = make("locked/settings.json", "old");
         ::chmod(f.parent_path().c_str(), 0555);
         return f;
       },
       {}},
  };
  if (root()) {
    // Group-writable with a group the user is not in: a new file could not get that group.
    cases.push_back({"a group the user may not give a file",
                     [&] {
                       // make() has just set the group to the unprivileged one, so the change to
                       // 4243 must come after it. The user stays the owner and can still write the
                       // old file.
                       fs::path f = make("shared/settings.json", "old", 0664);
                       (void)!::chown(f.c_str(), kUnprivilegedUid, 4243);
                       return f;
                     },
                     {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.prepare();
    const struct stat before = stat_of(file);
    EXPECT_EQ(as_unprivileged([&] { return write_text(file, "new"); }), "ok");
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_text(file), "new");
    for (const auto& other : c.also_shows_the_text) EXPECT_EQ(read_text(other), "new");
    // Nothing but the file and its links may be in the folder: for the hard link that is
    // "other-name.json" and "settings.json", otherwise "settings.json" alone.
    std::vector<std::string> expected = {file.filename()};
    for (const auto& other : c.also_shows_the_text) expected.push_back(other.filename());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(file.parent_path()), expected);
  }
}

TEST_F(WriteFile, RefusalsAndFailuresLeaveTheFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    mode_t mode;
    std::function<void()> in_child;
    std::string error;
  };
  // In the first case the folder's permissions alone would let a replace through, since a rename
  // does not look at the mode of the file it displaces; the refusal has to come from the writer's
  // respect for 0444.
  const Case cases[] = {
      {"a read-only file in a writable folder", 0444, [] {}, "Permission denied (os error 13)"},
      {"a write the file size limit cuts short", 0644,
       [] {
         // SIGXFSZ ends a process by default; ignored, the write fails with EFBIG instead, which
         // is error 27. The limit of 4 bytes lets only the start of the 25-byte text through.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{4, 4};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode doubles as the folder name, in decimal: 0444 gives "292" and 0644 gives "420". Two
    // cases with the same mode would share a folder.
    const fs::path folder = dir_.path() / std::to_string(c.mode);
    const fs::path file = make(std::to_string(c.mode) + "/config.json", "{}\n", c.mode);
    // The preparation runs inside the child, so the ignored signal and the lowered limit end with
    // it and the next case starts without them.
    EXPECT_EQ(as_unprivileged([&] {
                c.in_child();
                return write_text(file, "{\"activeAgent\": \"codex\"}\n");
              }),
              c.error);
    EXPECT_EQ(read_text(file), "{}\n");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"config.json"});
  }
}

// Where the write goes in place, a full disk or a size limit must refuse it before the old text is
// touched: on a full tmpfs, where the space is claimed with fallocate, and on a ramfs, which has
// no fallocate, under a file size limit.
TEST_F(WriteFile, AnInPlaceWriteOnAFullDiskLeavesTheOldTextWhole) {
  if (auto why = pellora::testing::no_mount_namespace()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool hard_link;  // else a folder that refuses new files, written by an unprivileged user
    bool ramfs;      // else a tmpfs filled up
    std::size_t new_size;
    std::string expected;  // the write's answer
  };
  // The old text has 5000 bytes, two pages of 4096. Growing to 20000 takes five, so three more
  // must be claimed on the full tmpfs, while 100 bytes need none. On the ramfs the limit is 6000:
  // 20000 is past it, 5500 grows the file and still fits.
  const Case cases[] = {
      {"a hard-linked file that grows", true, false, 20000,
       "No space left on device (os error 28)"},
      {"a file in a locked folder that grows", false, false, 20000,
       "No space left on device (os error 28)"},
      {"a hard-linked file that shrinks", true, false, 100, "ok"},
      {"a file in a locked folder that shrinks", false, false, 100, "ok"},
      {"a hard-linked file that grows past the size limit", true, true, 20000,
       "File too large (os error 27)"},
      {"a file in a locked folder that grows past the size limit", false, true, 20000,
       "File too large (os error 27)"},
      {"a hard-linked file that grows within the size limit", true, true, 5500, "ok"},
  };
  const std::string old_text(5000, 'o');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disk = dir_.path() / ("disk-" + std::to_string(n++));
    fs::create_directories(disk);
    const std::string new_text(c.new_size, 'n');
    // Does the whole case on the prepared file system and returns one text. Anything unexpected is
    // appended to the write's answer, so that a single comparison with c.expected also covers the
    // contents and leftover files.
    auto run = [&]() -> std::string {
      const fs::path folder = disk / "data";
      fs::create_directories(folder);
      const fs::path file = folder / "config.json";
      // The second name lies outside the data folder but on the same file system, which a hard
      // link needs. The listing of the data folder is thus the same for both kinds of case.
      const fs::path other = disk / "other-name.json";
      std::ofstream(file) << old_text;
      if (c.hard_link) fs::create_hard_link(file, other);
      give_to_unprivileged(folder);
      if (!c.hard_link) ::chmod(folder.c_str(), 0555);
      if (c.ramfs) {
        // A ramfs that did support fallocate would take the path already tested on the tmpfs. The
        // text returned then matches no expected answer, so the case fails visibly instead of
        // passing without testing anything.
        const int probe = ::open((disk / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
        const bool has_fallocate = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
        ::close(probe);
        if (has_fallocate) return "<this ramfs has fallocate>";
      } else if (!fill_up(disk)) {
        // Filling comes after the old text and the link are written, as there would be no room for
        // them later.
        return "<could not fill the disk>";
      }
      auto write = [&] {
        if (c.ramfs) {
          std::signal(SIGXFSZ, SIG_IGN);
          rlimit limit{6000, 6000};
          ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        return write_text(file, new_text);
      };
      // The hard link alone forces a write in place, whoever writes. The locked folder only does
      // so for a user bound by its 0555, so that write has to leave root.
      const std::string answer = c.hard_link ? write() : as_unprivileged(write);
      // The text must be wholly new or wholly old, depending on the answer. A refusal that had
      // already truncated the file would show here, by its size rather than by thousands of
      // letters.
      const std::string& expected_text = answer == "ok" ? new_text : old_text;
      std::string out = answer;
      if (read_text(file) != expected_text) {
        out += "; the file holds " + std::to_string(fs::file_size(file)) + " bytes";
      }
      if (c.hard_link && read_text(other) != expected_text) out += "; its other name differs";
      if (entries(folder) != std::vector<std::string>{"config.json"}) {
        out += "; files were left beside it";
      }
      return out;
    };
    // 64 KiB would hold the old 5000 and the new 20000 bytes side by side, so it is the filling,
    // not the size of the disk, that makes growth fail.
    const std::string seen = c.ramfs ? on_file_system(disk, "ramfs", "mode=0777", run)
                                     : on_small_disk(disk, 64 * 1024, run);
    EXPECT_EQ(seen, c.expected);
  }
}

// A file size limit (ulimit -f) on a file system that claims space: the claim itself is not held to
// the limit, but every write past it is, over old bytes too, so a new text longer than the limit
// is refused before an old byte is touched, whatever the old size; the temporary file that meets
// the limit goes.
TEST_F(WriteFile, AWritePastTheFileSizeLimitLeavesTheOldTextWhole) {
  struct Case {
    std::size_t old_size;
    rlim_t limit;
    std::size_t new_size;
    bool hard_link;  // written in place; else through a temporary file
    const char* expected;
  };
  // The limit is inclusive: 6000 bytes pass under 6000. Going from 20000 to 19000 bytes is refused
  // although the file would shrink, because the bytes from 6000 on would still have to be written.
  const Case cases[] = {
      {5000, 6000, 20000, true, "File too large (os error 27)"},
      {5000, 6000, 5500, true, "ok"},
      {5000, 6000, 100, true, "ok"},
      {20000, 6000, 19000, true, "File too large (os error 27)"},
      {20000, 6000, 20000, true, "File too large (os error 27)"},
      {20000, 6000, 6000, true, "ok"},
      {5000, 6000, 20000, false, "File too large (os error 27)"},
      {20000, 6000, 19000, false, "File too large (os error 27)"},
      {20000, 6000, 100, false, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_size) + " bytes, limit " + std::to_string(c.limit) +
                 ", new " + std::to_string(c.new_size) + (c.hard_link ? ", hard-linked" : ""));
    const std::string old_text(c.old_size, 'o');
    const fs::path folder = dir_.path() / ("limit-" + std::to_string(n++));
    const fs::path file = make(folder.filename().string() + "/config.json", old_text);
    const fs::path other = folder / "other.json";
    if (c.hard_link) fs::create_hard_link(file, other);
    const std::string new_text(c.new_size, 'n');
    // Set up outside, written in a child: an ordinary process cannot raise a hard limit again, so
    // lowering it here would stop make() from writing the 20000-byte old text of a later case.
    const std::string answer = pellora::testing::text_from_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.limit, c.limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return write_text(file, new_text);
    });
    EXPECT_EQ(answer, c.expected);
    const std::string& expected_text = answer == "ok" ? new_text : old_text;
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both texts, up to
    // 20000 letters each.
    EXPECT_TRUE(read_text(file) == expected_text)
        << "the file holds " << fs::file_size(file) << " bytes";
    if (c.hard_link) {
      EXPECT_TRUE(read_text(other) == expected_text) << "its other name differs";
    }
    const std::vector<std::string> names =
        c.hard_link ? std::vector<std::string>{"config.json", "other.json"}
                    : std::vector<std::string>{"config.json"};
    EXPECT_EQ(entries(folder), names);
  }
}

// Another program's save at the last moment before the replace wins, in both ways of writing.
TEST_F(WriteFile, ASaveMadeJustBeforeTheReplaceIsKept) {
  struct Case {
    const char* name;
    bool hard_link;  // written in place
    bool saved_meanwhile;
  };
  const Case cases[] = {
      {"replaced, saved meanwhile", false, true},
      {"replaced, unchanged", false, false},
      {"in place, saved meanwhile", true, true},
      {"in place, unchanged", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case-" + std::to_string(n++);
    const fs::path file = make(folder + "/settings.json", "old");
    if (c.hard_link) fs::create_hard_link(file, dir_.path() / folder / "other.json");
    // The callback stands for the last look at the file before the new text goes in. True lets the
    // write go on; false, here after playing the other program's save, calls it off.
    auto written = write_file_if_unchanged(file, "rewritten", [&] {
      if (!c.saved_meanwhile) return true;
      std::ofstream(file, std::ios::trunc) << "the agent's";
      return false;
    });
    // Two layers: the outer result says whether an error happened, the inner bool whether the text
    // was written. Giving way to another save is no error, so the outer one holds in all four
    // cases.
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, !c.saved_meanwhile);
    EXPECT_EQ(read_text(file), c.saved_meanwhile ? "the agent's" : "rewritten");
    EXPECT_EQ(entries(file.parent_path()).size(), c.hard_link ? 2u : 1u);
  }
}

TEST_F(WriteFile, AnImmutableFileIsRefusedEvenForRoot) {
  if (!root()) {
    GTEST_SKIP() << "marking a file immutable needs CAP_LINUX_IMMUTABLE in the initial user "
                    "namespace, which a user namespace does not give: run the tests as root";
  }
  const fs::path file = make("config.json", "{}\n");
  // Kept open across the write, because the flag is cleared through it afterwards; an immutable
  // file cannot be deleted, not even by root.
  int fd = ::open(file.c_str(), O_RDONLY);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  // The call sets the whole flag word, so the new flag is added to those the file already has.
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system has no immutable files";
  }
  // The answer is only stored here and judged after the flag is cleared, so the checks run on a
  // file that can be removed again.
  std::string written = write_text(file, "{\"x\": 1}\n");
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(written, "Operation not permitted (os error 1)");
  EXPECT_EQ(read_text(file), "{}\n");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(WriteFile, TheNextWriteRemovesATemporaryFileWhoseWriterDied) {
  // The child ends at once, through _exit so that it runs none of the test program's exit
  // handlers. Waiting for it matters: until then it remains as a zombie and its process id is
  // still taken.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path file = make("config.json", "{}\n");
  const std::string d = std::to_string(dead);
  const std::string self = std::to_string(::getpid());
  // Only the first name may go: it belongs to config.json and its process is gone. Process 1 and
  // this test are alive, "notes" holds no process id, and the last name is a leftover of another
  // file.
  for (const std::string& name :
       std::vector<std::string>{".config.json.tmp-" + d + "-3", ".config.json.tmp-1-0",
                                ".config.json.tmp-" + self + "-9", ".config.json.tmp-notes",
                                ".other.json.tmp-" + d + "-0"}) {
    make(name, "partial");
  }
  ASSERT_EQ(as_unprivileged([&] { return write_text(file, "{\"x\": 1}\n"); }), "ok");
  EXPECT_EQ(entries(dir_.path()),
            (std::vector<std::string>{".config.json.tmp-1-0", ".config.json.tmp-" + self + "-9",
                                      ".config.json.tmp-notes", ".other.json.tmp-" + d + "-0",
                                      "config.json"}));
}

}  // namespace
}  // namespace pellora
