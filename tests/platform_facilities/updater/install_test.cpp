/*
 * Installs archives built in memory into throwaway prefixes and compares the files found before
 * and after: a refusal has to leave the prefix as it was, and a success or a completed recovery
 * has to match an undisturbed install. The usual path is make_old_install, make_tar_gz,
 * install_update_archive, then a comparison of snapshot or tree maps. Interruptions come in
 * through InstallHooks::before_step, which runs inside the installing process, so a hook can kill
 * a forked child or change the disk at a chosen step before recover_interrupted_install is tried.
 * Work that needs its own mounts also runs in a child, which sends back one line of text, as its
 * gtest failures would not reach the parent. With PELLORA_APP defined, the real program is started
 * from such prefixes too and has to finish the recovery by itself.
 */
#include "pellora/platform/updater/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>

#include "tar_builder.hpp"
#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using K = TarEntry::Kind;

// The release 0.2.0, installed over the running 0.1.11.
const InstallRequirements kNext{"0.2.0", "0.1.11"};

// Every path under a folder with the content of its files (folders as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Holds names and contents but no modes; tree() further down adds those. Linked folders are not
  // entered, as recursive_directory_iterator does not follow them unless told to.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : test::read_file(e.path());
  }
  return out;
}

// The file old-only.txt tells a replaced resource folder from a merged one: new files copied over
// the old folder would leave it behind. The tests that compare against an undisturbed install
// start from this same layout.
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
  // The two kinds of link name their targets differently: a symlink's text counts from the folder
  // the link is in, so hooks/pellora-hook means share/pellora-light/hooks/pellora-hook, while a
  // hard link names its target from the root of the archive.
  entries.push_back({"share/pellora-light/current-hook", "", K::Symlink, "hooks/pellora-hook"});
  entries.push_back(
      {"share/pellora-light/hook-copy", "", K::Hardlink, "share/pellora-light/hooks/pellora-hook"});
  auto r = install_update_archive(test::make_tar_gz(entries), prefix, kNext);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/current-hook"), "hook 0.2.0\n");
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/hook-copy"), "hook 0.2.0\n");

  EXPECT_EQ(test::read_file(prefix / "bin/pellora-light"), test::test_program("0.2.0"));
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/hooks/pellora-hook"), "hook 0.2.0\n");
  EXPECT_EQ(test::read_file(prefix / "share/pellora-light/assets/tray/trafficTemplate.png"),
            "png 0.2.0");
  EXPECT_FALSE(fs::exists(prefix / "share/pellora-light/old-only.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((prefix / "bin/pellora-light").c_str(), &st), 0);
  // This holds under a umask such as 022, which takes nothing from 0755;
  // ModesArePlainUnderTheUmask covers a stricter one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  char buf[64] = {0};
  // The descriptor opened before the install still refers to the old file, which lives on without
  // a name once another is renamed over it. Had the install written into the file in place, the
  // new program's bytes would show here. Reading one byte less than the buffer keeps the final
  // zero that EXPECT_STREQ needs.
  ASSERT_GT(::pread(running, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "old binary\n");
  ::close(running);

  // Only bin and share remain: the unpack folder and the previous resources are gone.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(prefix)) top.push_back(e.path().filename());
  // directory_iterator gives names in no set order, so they are sorted before the comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "share"}));
}

// One archive that has to be refused. The extra entries come after the good ones, or stand alone
// when without_good_entries is set, which a case needs when the good entries would supply the very
// thing it lacks. The error is a part of the message, not the whole of it.
struct Refused {
  const char* name;
  std::vector<TarEntry> extra;  // added to a good archive
  const char* error;
  bool without_good_entries = false;
};

TEST(InstallArchive, RefusesArchivesThatWouldEscapeOrAreIncomplete) {
  // The paths are counted from the prefix. "bin/../../escape" goes one down and two up, so it ends
  // one level above; the deep one goes two down and four up and ends two above. A link in
  // share/pellora-light has two levels to climb before it reaches the prefix, so its third ".."
  // leaves it. The hard link to "nope" stays within the resources, but nothing in the archive has
  // that name, so it fails with another message, while unpacking.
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
    // Two folders lie between the temporary folder and the prefix so that an entry climbing out
    // would still land inside tmp: "../escape" would become a/b/escape and the deep path a/escape.
    // The snapshots cover the whole of tmp for this reason and would show either.
    fs::path prefix = tmp.path() / "a/b/prefix";
    make_old_install(prefix);
    auto before = snapshot(tmp.path());

    std::vector<TarEntry> entries;
    if (!c.without_good_entries) entries = test::good_update_entries("0.2.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = install_update_archive(test::make_tar_gz(entries), prefix, kNext);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
  // An absolute path would land outside the temporary folder, where the snapshots do not look, so
  // it is checked by itself.
  EXPECT_FALSE(fs::exists("/tmp/pellora-escape-absolute"));
}

TEST(InstallArchive, RefusesWhatIsNotAGzippedTar) {
  test::TempDir tmp;
  make_old_install(tmp.path());
  // Here the prefix is the temporary folder itself, so an unpack folder or journal left behind by
  // the refusal would show up as an extra name.
  auto before = snapshot(tmp.path());
  auto r = install_update_archive("this is not an archive", tmp.path(), kNext);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unreadable update archive"), std::string::npos);
  EXPECT_EQ(snapshot(tmp.path()), before);
}

// Runs the install as a user that may not write the prefix (nobody, when the tests run as root).
TEST(InstallArchive, UnwritablePrefixFailsClearlyAndChangesNothing) {
  test::TempDir tmp;
  fs::path prefix = tmp.path() / "prefix";
  make_old_install(prefix);
  // The execute bits let another user pass through tmp to the prefix without being able to write.
  // When the tests run as root the child becomes that other user, and the prefix at 0711 denies it
  // new entries. When they run as an ordinary user the child still owns everything and may write
  // the prefix, and it is bin, at 0511, that denies the change.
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
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group. Should either call fail the child ends with 2, which the parent's check of the
    // exit status catches.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = install_update_archive(archive, prefix, kNext);
    // The outcome travels as text because a gtest check in the child would be lost to the parent.
    // The child then leaves through _exit, which runs no destructors, so the temporary folder
    // stays for the parent to compare and remove.
    std::string text = r ? "installed" : r.error().message;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read loop ends at end of file, which comes only when no write end is open any more. That
  // is why the parent closes its own first; otherwise read would wait for ever. The pipe is
  // emptied before waitpid, so the child cannot hang on a full one.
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

  auto r =
      install_update_archive(test::make_tar_gz(test::good_update_entries("0.2.0")), prefix, kNext);
  // The swap has two parts, resources and program, and the second fails here because rename puts
  // no file over a folder. The snapshot then has to show the old resources in their place again,
  // with no unpack folder beside them.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot install the update into"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(snapshot(prefix), before);
}

// Every path under a folder with its kind, mode and content: what a user's later start finds.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A file of mode 0755 holding "old binary\n" is recorded as "0755 old binary\n", a folder as its
  // mode and "<dir>", a link as its mode and "-> " with its text. The paths are relative, so trees
  // under different roots can be compared with ==.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // lstat describes a link itself rather than what it leads to. The mask 07777 keeps the set-id
    // and sticky bits as well, and its four octal digits with the final zero fit the eight bytes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string what = S_ISDIR(st.st_mode)   ? "<dir>"
                       : S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(e.path()).string()
                                             : test::read_file(e.path());
    out[fs::relative(e.path(), root).string()] = std::string(mode) + " " + what;
  }
  return out;
}

// The umask for one scope; the archive's modes are taken under it.
class ScopedUmask {
 public:
  // umask() has no way to read the mask without setting it, but it returns the previous one, which
  // is kept for the destructor. The mask belongs to the whole process, so it has to be put back
  // even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A copy of a program with another machine number in its ELF header.
std::string for_other_machine(std::string program) {
  // Starts as x86-64 and becomes AArch64 when the tests themselves are built for x86-64, so the
  // number differs from this machine's on either, and on others too.
  std::uint16_t other = EM_X86_64;
#if defined(__x86_64__)
  other = EM_AARCH64;
#endif
  // Only the bytes of e_machine change, so the file stays an ELF file of the same length and the
  // architecture is the one thing to object to. ElfW picks the 32- or 64-bit header of this build.
  // The program has to be at least as long as that header.
  std::memcpy(program.data() + offsetof(ElfW(Ehdr), e_machine), &other, sizeof other);
  return program;
}

// The version goes into the program inside the archive, while the requirements hold what is
// claimed about it: the release and the running version, and in some cases the signed text and the
// platform it has to agree with. Keeping them apart lets a case make them disagree.
struct ProgramCase {
  const char* name;
  std::string version;  // of the archive's program
  InstallRequirements requirements;
  const char* error;  // nullptr: installs
};

// The release description is not signed, the archive is: the program inside decides what the
// release is.
TEST(InstallArchive, TheProgramMustBeTheReleaseItClaimsAndNewerThanTheRunningOne) {
  // Two comparisons are at work. The program has to match the release exactly, build part
  // included, so 0.2.0 is refused for 0.2.0+1. It also has to be newer than the running one in
  // version order, where a pre-release comes before its release: 0.1.11-rc.1 is older than 0.1.11
  // and refused, 0.1.12-beta.1 is newer and installs. In the first case 0.1.0 fails both, and the
  // mismatch with 9.9.9 is what gets reported. Signed text without version and platform fields is
  // no ground for refusal.
  const ProgramCase cases[] = {
      {"older program under a newer description",
       "0.1.0",
       {"9.9.9", "0.1.11"},
       "the update's program is version 0.1.0, not the release's 9.9.9"},
      {"newer program under another description",
       "0.3.0",
       {"0.2.0", "0.1.11"},
       "the update's program is version 0.3.0, not the release's 0.2.0"},
      {"build part differs", "0.2.0", {"0.2.0+1", "0.1.11"}, "not the release's 0.2.0+1"},
      {"the running version again",
       "0.1.11",
       {"0.1.11", "0.1.11"},
       "the update's program is version 0.1.11, which is not newer than the running 0.1.11"},
      {"an older release", "0.1.0", {"0.1.0", "0.1.11"}, "which is not newer than the running"},
      {"a pre-release of the running one",
       "0.1.11-rc.1",
       {"0.1.11-rc.1", "0.1.11"},
       "which is not newer than the running"},
      {"newer", "0.1.12-beta.1", {"0.1.12-beta.1", "0.1.11"}, nullptr},
      {"signed as another version",
       "0.2.0",
       {"0.2.0", "0.1.11",
        "timestamp:1766000000\tfile:a.tar.gz\tversion:0.1.0\tplatform:linux-x86_64",
        "linux-x86_64"},
       "the update's signature is for version 0.1.0, not the release's 0.2.0"},
      {"signed for another platform",
       "0.2.0",
       {"0.2.0", "0.1.11", "timestamp:1766000000\tversion:0.2.0\tplatform:linux-aarch64",
        "linux-x86_64"},
       "the update's signature is for linux-aarch64, not linux-x86_64"},
      {"signed for this release",
       "0.2.0",
       {"0.2.0", "0.1.11",
        "timestamp:1766000000\tfile:a.tar.gz\tversion:0.2.0\tplatform:linux-x86_64",
        "linux-x86_64"},
       nullptr},
      {"signed by hand, naming no release",
       "0.2.0",
       {"0.2.0", "0.1.11", "timestamp:1766000000\tfile:a.tar.gz\thashed", "linux-x86_64"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    make_old_install(tmp.path());
    // Taken with tree() rather than snapshot(), so that a refusal which changed only a mode would
    // show too.
    auto before = tree(tmp.path());
    auto r = install_update_archive(test::make_tar_gz(test::good_update_entries(c.version)),
                                    tmp.path(), c.requirements);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(test::read_file(tmp.path() / "bin/pellora-light"), test::test_program(c.version));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(tree(tmp.path()), before);
  }
}

TEST(InstallArchive, RefusesLinksThatClimbAndProgramsThatCannotRunHere) {
  // Each link leads up no further than share/pellora-light by its own text, but "up/.." climbs
  // from where "up" leads: 21 levels above share/pellora-light, which is /.
  std::string deep = "share/pellora-light";
  std::string climb;
  for (int i = 0; i < 20; ++i) {
    deep += "/d";
    climb += "../";
  }
  const std::string program = test::test_program("0.2.0");
  // A link whose text leads outside gets "link points outside"; one that would come back in, such
  // as ../pellora-light/hooks, is still refused for its "..". The program cases add a second
  // bin/pellora-light after the good one, so their errors appear only if the later entry is the
  // one that counts.
  const std::vector<Refused> cases = {
      {"link chain climbing out",
       {{deep + "/up", "", K::Symlink, climb},
        {deep + "/passwd", "", K::Symlink, "up/" + climb + "etc/passwd"}},
       "climbs with .."},
      {"link climbing and coming back",
       {{"share/pellora-light/l", "", K::Symlink, "../pellora-light/hooks"}},
       "climbs with .."},
      {"absolute link",
       {{"share/pellora-light/l", "", K::Symlink, "/usr/bin"}},
       "link points outside"},
      {"program of mode 0644",
       {{"bin/pellora-light", program, K::File, "", 0644}},
       "is not executable"},
      {"empty program",
       {{"bin/pellora-light", "", K::File, "", 0755}},
       "bin/pellora-light is empty"},
      {"script for a program",
       {{"bin/pellora-light", "#!/bin/sh\necho 0.2.0\n", K::File, "", 0755}},
       "is not a program for this machine: not an ELF file"},
      {"program for another architecture",
       {{"bin/pellora-light", for_other_machine(program), K::File, "", 0755}},
       "is not a program for this machine: built for another architecture"},
      {"program without a release version",
       {{"bin/pellora-light", test::read_file("/usr/bin/true"), K::File, "", 0755}},
       "carries no release version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    make_old_install(tmp.path() / "prefix");
    // Covers the folder around the prefix as well, so something written beside the prefix would be
    // noticed.
    auto before = tree(tmp.path());
    auto entries = test::good_update_entries("0.2.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = install_update_archive(test::make_tar_gz(entries), tmp.path() / "prefix", kNext);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(tree(tmp.path()), before);
  }
}

TEST(InstallArchive, ModesArePlainUnderTheUmask) {
  struct Entry {
    const char* path;
    K kind;
    int archive_mode;
    int mode;  // installed, under umask 022
  };
  // A file's archive mode decides only whether it becomes 0755 or 0644: 0666, 0600 and 0000 all
  // end as 0644, and 04755 loses its set-id bit. Folders end as 0755. The folder "closed" arrives
  // with mode 0000 ahead of the file inside it, so the install must be able to write into it
  // whatever mode the archive gives.
  const Entry entries[] = {
      {"bin/pellora-light", K::File, 0777, 0755},
      {"share/pellora-light/", K::Folder, 0777, 0755},
      {"share/pellora-light/world-writable.txt", K::File, 0666, 0644},
      {"share/pellora-light/open-script", K::File, 0777, 0755},
      {"share/pellora-light/set-id-hook", K::File, 04755, 0755},
      {"share/pellora-light/private.txt", K::File, 0600, 0644},
      {"share/pellora-light/closed/", K::Folder, 0000, 0755},
      {"share/pellora-light/closed/inside.txt", K::File, 0000, 0644},
  };
  for (mode_t mask : {022, 027}) {
    // The trace prints the mask in decimal, so 022 reads as 18 and 027 as 23.
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::vector<TarEntry> archive;
    // Each file here gets the test program as its content, because bin/pellora-light has to be a
    // real program of release 0.2.0 for the archive to be accepted; for the others the content
    // does not matter.
    for (const auto& e : entries)
      archive.push_back({e.path, e.kind == K::File ? test::test_program("0.2.0") : "", e.kind, "",
                         e.archive_mode});
    test::TempDir tmp;
    make_old_install(tmp.path());
    // Set after the old install is laid out, so the mask is in force for the update and ends with
    // this round of the loop.
    ScopedUmask umask(mask);
    auto r = install_update_archive(test::make_tar_gz(archive), tmp.path(), kNext);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& e : entries) {
      SCOPED_TRACE(e.path);
      struct stat st {};
      ASSERT_EQ(::lstat((tmp.path() / e.path).c_str(), &st), 0);
      // Under 022 the table's modes stand as written. Under 027 a 0755 becomes 0750 and a 0644
      // becomes 0640. Comparing under 07777 lets a surviving set-id bit fail the check.
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(e.mode) & ~mask);
    }
  }
}

// Runs `body` in a child process and returns how it ended, within a generous bound.
int in_child(const std::function<void()>& body) {
  // The result is a waitpid status, to be read with WIFEXITED or WIFSIGNALED. The body works on a
  // copy of the parent's memory, so variables it changes stay unchanged in the parent, while its
  // changes on disk remain. _exit keeps the child from running the parent's destructors or the
  // rest of the tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = -1;
  // Polls with WNOHANG instead of blocking, so a child that hangs cannot hold up the test run. One
  // still running at the limit is killed and then waited for, which leaves no zombie.
  bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

// An install into `prefix` killed just before `step`, as a kill or a power cut would leave it.
int install_killed_at(std::string_view archive, const fs::path& prefix, InstallStep step) {
  // SIGKILL cannot be caught, so no destructor or error path of the install gets to tidy up. The
  // hook runs ahead of the step, so the step named is the first one not done. If the install never
  // gets there the child ends with 0, and the callers' WIFSIGNALED checks fail.
  return in_child([&] {
    InstallHooks hooks;
    hooks.before_step = [&](InstallStep s) {
      if (s == step) ::raise(SIGKILL);
    };
    (void)install_update_archive(archive, prefix, kNext, hooks);
  });
}

// An install killed at each of its steps: the next start completes or undoes it, and the prefix
// is the old install or the new one, nothing in between and nothing left over.
TEST(InstallArchive, AnInstallKilledAtAnyStepIsWholeAfterTheNextStart) {
  struct KillPoint {
    const char* name;
    InstallStep step;
    Recovery::Kind recovered;
    bool program_replaced;  // by the recovery
  };
  // The commit divides the table. A kill before it is made, up to and including the Committing
  // hook, leaves an install that is undone; from MovingOldShare on the next start completes it.
  // From Flushing on the killed install had already renamed the program, so the recovery finishes
  // without replacing it and program_replaced is false.
  const KillPoint points[] = {
      {"while unpacking", InstallStep::Unpacking, Recovery::Kind::Undone, false},
      {"unpacked, before the commit", InstallStep::Committing, Recovery::Kind::Undone, false},
      {"before the old resources move aside", InstallStep::MovingOldShare,
       Recovery::Kind::Completed, true},
      {"before the new resources move in", InstallStep::MovingNewShare, Recovery::Kind::Completed,
       true},
      {"before the program's rename", InstallStep::MovingProgram, Recovery::Kind::Completed, true},
      {"before the flush", InstallStep::Flushing, Recovery::Kind::Completed, false},
      {"during clean-up", InstallStep::CleaningUp, Recovery::Kind::Completed, false},
      {"before the journal goes", InstallStep::ForgettingJournal, Recovery::Kind::Completed, false},
  };
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  // The two trees a recovery may end with. The new one comes from an uninterrupted install over
  // the same old files, so any leftover of an interrupted one makes a difference.
  make_old_install(tmp.path() / "old");
  const auto old_tree = tree(tmp.path() / "old");
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const auto new_tree = tree(tmp.path() / "new");

  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path prefix = tmp.path() / "prefix";
    fs::remove_all(prefix);
    make_old_install(prefix);
    int status = install_killed_at(archive, prefix, p.step);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached";
    ASSERT_NE(tree(prefix), old_tree);  // something was left to recover

    auto recovered = recover_interrupted_install(prefix);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->kind, p.recovered);
    EXPECT_EQ(recovered->program_replaced, p.program_replaced);
    EXPECT_EQ(recovered->detail, "");
    // Equality with one of the two trees covers the leftovers as well: a journal or an unpack
    // folder still in the prefix would be an extra path.
    EXPECT_EQ(tree(prefix), p.recovered == Recovery::Kind::Undone ? old_tree : new_tree);

    // A second recovery has to find nothing, which shows that the first one closed the matter and
    // that repeating it does no harm.
    auto again = recover_interrupted_install(prefix);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Recovery::Kind::Nothing);
  }
}

// A start that is itself cut off while it completes an install leaves it to the next start.
TEST(InstallArchive, ARecoveryCutOffInTurnIsFinishedByTheNextStart) {
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const fs::path prefix = tmp.path() / "prefix";
  make_old_install(prefix);
  // Runs either an install or a recovery in a child and kills it just before the given step; both
  // report their steps through the same hooks.
  auto killed_at = [&](InstallStep at, bool install) {
    return in_child([&] {
      InstallHooks hooks;
      hooks.before_step = [&](InstallStep s) {
        if (s == at) ::raise(SIGKILL);
      };
      if (install) {
        (void)install_update_archive(archive, prefix, kNext, hooks);
      } else {
        (void)recover_interrupted_install(prefix, hooks);
      }
    });
  };
  int status = killed_at(InstallStep::MovingOldShare, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Each round gets a little further than the one before. The first recovery dies before moving
  // anything, the second after the old resources are aside, the third after the new ones are in,
  // the fourth after the program is replaced. Each therefore meets steps already done by another
  // process and has to pass over them.
  for (InstallStep at : {InstallStep::MovingOldShare, InstallStep::MovingNewShare,
                         InstallStep::MovingProgram, InstallStep::CleaningUp}) {
    SCOPED_TRACE(static_cast<int>(at));
    status = killed_at(at, false);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached";
  }
  auto recovered = recover_interrupted_install(prefix);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->kind, Recovery::Kind::Completed);
  EXPECT_EQ(tree(prefix), tree(tmp.path() / "new"));
}

// A committed swap that cannot complete at the next start is undone instead.
TEST(InstallArchive, ARecoveryThatCannotCompleteUndoes) {
  test::TempDir tmp;
  make_old_install(tmp.path());
  const auto old_tree = tree(tmp.path());
  // Killed with the old resources moved aside and the new ones not yet in, so at this point the
  // prefix has no resource folder and undoing has real work to do.
  int status = install_killed_at(test::make_tar_gz(test::good_update_entries("0.2.0")), tmp.path(),
                                 InstallStep::MovingNewShare);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Meanwhile a folder took the program's place, so its rename fails.
  fs::remove(tmp.path() / "bin/pellora-light");
  test::write_file(tmp.path() / "bin/pellora-light/keep", "x");

  auto recovered = recover_interrupted_install(tmp.path());
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->kind, Recovery::Kind::Undone);
  // The reason for turning back is handed on in detail, which stays empty when an undo follows
  // from the kill point alone.
  EXPECT_NE(recovered->detail.find("cannot install the update into"), std::string::npos);
  // The obstacle and the missing old program are the test's own doing, so they are put right by
  // hand. What the comparison then judges is the recovery's part: the old resources back in place
  // and nothing left over.
  fs::remove_all(tmp.path() / "bin/pellora-light");
  test::write_file(tmp.path() / "bin/pellora-light", "old binary\n", 0755);
  EXPECT_EQ(tree(tmp.path()), old_tree);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A prefix whose bin or share is a link to a folder elsewhere on the same disk, as dotfiles
// managers make them: the update goes into the folders the links lead to, and the links stay.
TEST(InstallArchive, InstallsThroughLinkedBinAndShareFolders) {
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "plain");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "plain", kNext));
  // The names in each layout are in sorted order, because the last check compares them directly
  // with what names_in returns.
  const struct {
    const char* name;
    std::vector<std::string> linked;
  } layouts[] = {
      {"share linked", {"share"}}, {"bin linked", {"bin"}}, {"both linked", {"bin", "share"}}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const fs::path prefix = tmp.path() / "prefix";
    const fs::path data = tmp.path() / "data";
    fs::remove_all(prefix);
    fs::remove_all(data);
    make_old_install(prefix);
    fs::create_directories(data);
    for (const auto& name : l.linked) {
      // The folder moves out first and a link takes its name. The link's text counts from the
      // prefix, so ../data/bin means the data folder beside it.
      fs::rename(prefix / name, data / name);
      fs::create_directory_symlink("../data/" + name, prefix / name);
    }
    auto r = install_update_archive(archive, prefix, kNext);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& name : l.linked) {
      EXPECT_TRUE(fs::is_symlink(prefix / name)) << name;
      EXPECT_EQ(fs::read_symlink(prefix / name), "../data/" + name);
    }
    // Compares below bin and share, not from the prefix, since there the links themselves would
    // differ from the plain install's folders. The two checks after it show that neither the
    // prefix nor the linked folder keeps anything of the unpacking.
    for (const char* name : {"bin", "share"})
      EXPECT_EQ(tree(prefix / name), tree(tmp.path() / "plain" / name)) << name;
    EXPECT_EQ(names_in(prefix), (std::vector<std::string>{"bin", "share"}));
    EXPECT_EQ(names_in(data), l.linked);
  }
}

// The unpack folder of the install with the given prefix.
fs::path unpack_folder(const fs::path& prefix) {
  // Returns the first match in directory order, so it is meant for a prefix with one such folder,
  // and an empty path when there is none. The journal does not match, as a dot and not a dash
  // follows "update" in its name.
  for (const auto& e : fs::directory_iterator(prefix))
    if (e.path().filename().string().starts_with(".pellora-light-update-") && e.is_directory())
      return e.path();
  return {};
}

// Runs `body` in a child process and returns what it wrote to the pipe it is given.
std::string child_says(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The parent reads only after the child has ended, so the text has to fit in the pipe's buffer;
  // one line does. An exception becomes text as well, since it must not run on into the copy of
  // the test framework in the child.
  int status = in_child([&] {
    ::close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    (void)!::write(fds[1], text.data(), text.size());
  });
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Makes an abnormal end visible in the text, so a caller comparing with an exact string fails
  // even if the child had written the right one. The hooks below that call _exit(3) rely on this.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the child did not end well)";
  return text;
}

// A private mount namespace for this process, as root or in a user namespace of its own.
std::string enter_private_mounts() {
  // Returns an empty string on success and otherwise what failed. The ids are read before unshare,
  // because in a new user namespace they read as an overflow id until the maps are written. The
  // change lasts for the life of the process, so this is called in children only.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  if (uid != 0) {
    // The order matters: without privileges, the kernel accepts a gid_map only after setgroups is
    // denied. A map of "0 1000 1" makes user 1000 outside appear as 0 inside, for one id. The
    // flush brings a refused write to light here instead of in the destructor, where it would be
    // lost.
    for (const auto& [file, text] :
         {std::pair<std::string, std::string>{"/proc/self/setgroups", "deny"},
          {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
          {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"}}) {
      std::ofstream out(file);
      if (!(out << text << std::flush)) return "cannot write " + file;
    }
  }
  // A new mount namespace may still share mount events with the one it was copied from. Making
  // everything private keeps the mounts made by the tests from appearing outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate: ") + std::strerror(errno);
  return "";
}

// Where a link leads to another file system, no rename moves the update in at once: refused
// before anything moves. The old resources themselves are renamed as they are, so a link there
// does not matter, but a file system mounted there does.
TEST(InstallArchive, RefusesALinkedFolderOnAnotherFileSystem) {
  // The message parts name the folders as {other} and {prefix}, since the real paths exist only
  // once the temporary folder does; they are filled in before the comparison.
  const struct {
    const char* path;  // in the prefix, made a link into the other file system or a mount of it
    bool mounted;
    const char* said;  // after the prefix's path; none: installs
  } cases[] = {
      {"share", false,
       ": it leads to {other}/share, which is on another file system than {prefix}"},
      {"bin", false, ": it leads to {other}/bin, which is on another file system than {prefix}"},
      {"share/pellora-light", true, ": it is on another file system than {prefix}"},
      {"share/pellora-light/hooks", true, ": it is on another file system than {prefix}"},
      {"share/pellora-light", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.mounted ? " mounted" : " linked"));
    test::TempDir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    const fs::path other = tmp.path() / "other";
    std::string said = child_says([&]() -> std::string {
      if (auto failed = enter_private_mounts(); !failed.empty()) return failed;
      make_old_install(prefix);
      const fs::path moved = prefix / c.path;
      // A mounted case puts the tmpfs on the folder itself, a linked one puts it on "other" and
      // makes the folder a link into it. For "share" linked, prefix/share moves to "was", is
      // copied to other/share and becomes a link there. For the mounted hooks folder, the content
      // moves out, the tmpfs covers an empty folder of the same name, and the content is copied
      // back in.
      const fs::path there = c.mounted ? moved : other;
      fs::rename(moved, tmp.path() / "was");
      fs::create_directories(there);
      if (::mount("tmpfs", there.c_str(), "tmpfs", 0, "size=16m") != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
      const fs::path copy = c.mounted ? moved : other / moved.filename();
      fs::copy(tmp.path() / "was", copy, fs::copy_options::recursive);
      if (!c.mounted) fs::create_directory_symlink(copy, moved);
      const auto before = tree(tmp.path());
      auto r = install_update_archive(test::make_tar_gz(test::good_update_entries("0.2.0")), prefix,
                                      kNext);
      if (r)
        return test::read_file(prefix / "share/pellora-light/hooks/pellora-hook") == "hook 0.2.0\n"
                   ? "installed"
                   : "installed, but not the new hook";
      // The refusal has to come before anything moves, so a changed tree is added to the message
      // and breaks the comparison with the expected text.
      return r.error().message + (tree(tmp.path()) != before ? " (and it changed)" : "");
    });
    std::string expected = "installed";
    if (c.said) {
      expected = "cannot install the update into " + (prefix / c.path).string() + c.said +
                 ", so the update's files cannot be renamed into place there";
      // For "share" linked this gives: cannot install the update into <prefix>/share: it leads to
      // <other>/share, which is on another file system than <prefix>, and so on to the end. Each
      // placeholder occurs at most once in a case, so one replacement is enough.
      for (const auto& [name, value] :
           {std::pair<std::string, fs::path>{"{other}", other}, {"{prefix}", prefix}})
        if (auto at = expected.find(name); at != std::string::npos)
          expected.replace(at, name.size(), value.string());
    }
    EXPECT_EQ(said, expected);
  }
}

// A clean-up that cannot remove an unpack folder (here another file system mounted in it after
// the swap) keeps the journal, so a later start removes the rest, and says so while it cannot;
// no removal enters that file system.
TEST(InstallArchive, AFailedCleanUpLeavesTheJournalForALaterStart) {
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const fs::path prefix = tmp.path() / "prefix";
  const fs::path journal = prefix / ".pellora-light-update.journal";
  std::string said = child_says([&]() -> std::string {
    if (auto failed = enter_private_mounts(); !failed.empty()) return failed;
    make_old_install(prefix);
    fs::path mounted;
    InstallHooks hooks;
    hooks.before_step = [&](InstallStep s) {
      if (s != InstallStep::CleaningUp) return;
      // At this step the old resources lie in the unpack folder as previous-share. Mounting over
      // their hooks folder makes that folder impossible to remove and puts a foreign file in the
      // way of a recursive delete.
      mounted = unpack_folder(prefix) / "previous-share/hooks";
      if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(3);
      test::write_file(mounted / "theirs", "not the update's\n");
    };
    ::testing::internal::CaptureStderr();
    auto r = install_update_archive(archive, prefix, kNext, hooks);
    std::string out = ::testing::internal::GetCapturedStderr();
    // The swap is already made by then, so the install counts as a success and the failed clean-up
    // is told on standard error alone.
    if (!r) return "install failed: " + r.error().message;
    const std::string expected =
        "pellora-light: removing what an update left in " + prefix.string() +
        " failed: cannot remove " + mounted.string() +
        ": another file system is mounted there, whose files are left alone; the next start "
        "tries again\n";
    if (out != expected) return "said: " + out;
    if (!fs::exists(journal)) return "the journal went";
    if (test::read_file(mounted / "theirs") != "not the update's\n") return "deleted theirs";

    // With the mount still there a recovery has to fail at the same place, report it in
    // cleanup_failure, and again leave both the journal and the foreign file.
    auto still = recover_interrupted_install(prefix);
    if (!still) return "recovery failed: " + still.error().message;
    if (still->cleanup_failure.find("cannot remove " + mounted.string()) == std::string::npos)
      return "the recovery said: " + still->cleanup_failure;
    if (!fs::exists(journal) || !fs::exists(mounted / "theirs")) return "the recovery went too far";

    // Unmounting uncovers the old hooks folder below, which can now be deleted, so the next
    // recovery can finish the clean-up.
    if (::umount(mounted.c_str()) != 0) return std::string("umount: ") + std::strerror(errno);
    auto done = recover_interrupted_install(prefix);
    if (!done) return "recovery failed: " + done.error().message;
    return done->cleanup_failure.empty() ? "recovered"
                                         : "the recovery said: " + done->cleanup_failure;
  });
  EXPECT_EQ(said, "recovered");
  // The parent can check this itself: the prefix lies on the ordinary disk, and only the mount
  // belonged to the child.
  EXPECT_EQ(tree(prefix), tree(tmp.path() / "new"));
}

// A disk that turns read-only part-way through the swap: its renames and their undo fail. The
// committed install says what is missing and that the next start finishes it, which it does once
// the disk is writable again.
TEST(InstallArchive, ASwapThatCanBeNeitherFinishedNorUndoneCompletesAtTheNextStart) {
  // Where the disk stops decides what is missing. Before MovingNewShare the old resources are
  // aside and nothing has replaced them; before MovingProgram the new resources are in but the
  // program is still the old one.
  const struct {
    InstallStep fails;
    const char* missing;  // after the prefix
  } cases[] = {
      {InstallStep::MovingNewShare, "/share/pellora-light is missing"},
      {InstallStep::MovingProgram,
       "/bin/pellora-light is still the previous program, beside the new resources"},
  };
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const fs::path disk = tmp.path() / "disk";
  const fs::path prefix = disk / "prefix";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    std::string said = child_says([&]() -> std::string {
      if (auto failed = enter_private_mounts(); !failed.empty()) return failed;
      fs::create_directories(disk);
      if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
      make_old_install(prefix);
      InstallHooks hooks;
      hooks.before_step = [&](InstallStep s) {
        // With MS_BIND, the remount changes the flags of this one mount point. From here on the
        // step itself fails, and so do the renames that would undo the earlier ones, which leaves
        // the install stuck half-way.
        if (s == c.fails &&
            ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
          ::_exit(3);
      };
      ::testing::internal::CaptureStderr();
      auto r = install_update_archive(archive, prefix, kNext, hooks);
      std::string out = ::testing::internal::GetCapturedStderr();
      if (r) return "installed";
      const std::string what = prefix.string() + c.missing;
      if (r.error().message != "the update completes at the next start: " + what)
        return "failed: " + r.error().message;
      // Only the start, the cause and the end are compared, because the part in brackets holds the
      // errors of the failed renames in wording the test leaves open.
      if (out.find("pellora-light: the update could be neither finished nor undone (") != 0 ||
          out.find("Read-only file system") == std::string::npos ||
          !out.ends_with("): " + what + "; the next start finishes the update\n"))
        return "said: " + out;

      if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
        return std::string("remount: ") + std::strerror(errno);
      auto recovered = recover_interrupted_install(prefix);
      if (!recovered) return "recovery failed: " + recovered.error().message;
      if (recovered->kind != Recovery::Kind::Completed) return "not completed";
      // Compared inside the child, as the tmpfs with the prefix exists only in its mount namespace
      // and is gone when it ends.
      return tree(prefix) == tree(tmp.path() / "new") ? "completed" : "completed, but not whole";
    });
    EXPECT_EQ(said, "completed");
  }
}

// Once the swap is made, a flush that fails leaves the install standing: it is said on standard
// error, and the journal stays for the next start.
TEST(InstallArchive, AFlushThatFailsAfterTheSwapIsReportedAndTheInstallStands) {
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const fs::path prefix = tmp.path() / "prefix";
  make_old_install(prefix);
  InstallHooks hooks;
  hooks.before_step = [&](InstallStep s) {
    // Moves the whole share folder away once the swap is complete, so that opening it for the
    // flush fails with "No such file or directory". No real disk error is needed for this.
    if (s == InstallStep::Flushing) fs::rename(prefix / "share", tmp.path() / "away");
  };
  ::testing::internal::CaptureStderr();
  auto r = install_update_archive(archive, prefix, kNext, hooks);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(said, "pellora-light: the update is installed, but flushing " +
                      (prefix / "share").string() +
                      " failed: No such file or directory (os error 2); the next start finishes "
                      "it\n");
  // With the folder back, the journal kept by the install lets the recovery do the flush and the
  // clean-up that were left.
  fs::rename(tmp.path() / "away", prefix / "share");
  auto recovered = recover_interrupted_install(prefix);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->kind, Recovery::Kind::Completed);
  EXPECT_EQ(tree(prefix), tree(tmp.path() / "new"));
}

// A journal that lost its last write, or the journal itself, says nothing, but the resources moved
// aside show that the swap was committed: the next start works on the folder of that install,
// completes it where the new files are whole as the install listed them, and otherwise puts the old
// resources back, never leaving the prefix without them.
TEST(InstallArchive, WithoutAReadableJournalTheInterruptedInstallEndsWhole) {
  // Ways to lose the journal: no content, content that breaks off, a folder in its place that
  // cannot be read as a file, and no file at all. fs::remove does not throw on a missing file, so
  // the last one also works when there is no ".next" file.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } journals[] = {
      {"empty", [](const fs::path& j) { test::write_file(j, ""); }},
      {"cut short", [](const fs::path& j) { test::write_file(j, "step=sw"); }},
      {"unreadable",
       [](const fs::path& j) {
         fs::remove(j);
         fs::create_directory(j);
       }},
      {"gone",
       [](const fs::path& j) {
         fs::remove(j);
         fs::remove(j.string() + ".next");
       }},
  };
  // The prefix as the cut-off install left it, and what the disk lost besides.
  const struct {
    const char* name;
    InstallStep cut;
    std::function<void(const fs::path& prefix, const fs::path& unpacked)> lost;
    bool becomes_new;
  } states[] = {
      {"old resources moved aside", InstallStep::MovingNewShare, nullptr, true},
      {"new resources in, the program not", InstallStep::MovingProgram, nullptr, true},
      {"old resources aside, the new program lost", InstallStep::MovingNewShare,
       [](const fs::path&, const fs::path& u) {
         test::write_file(u / "bin/pellora-light", "", 0755);
       },
       false},
      {"old resources aside, the new ones lost", InstallStep::MovingNewShare,
       [](const fs::path&, const fs::path& u) {
         // The folder is made again but empty, so it is not enough for a recovery to find that it
         // exists.
         fs::remove_all(u / "share/pellora-light");
         fs::create_directory(u / "share/pellora-light");
       },
       false},
      {"new resources in, one of them cut short", InstallStep::MovingProgram,
       [](const fs::path& p, const fs::path&) {
         test::write_file(p / "share/pellora-light/hooks/pellora-hook", "ho", 0755);
       },
       false},
      {"old resources aside, the list of new files lost", InstallStep::MovingNewShare,
       [](const fs::path&, const fs::path& u) { fs::remove(u / "new-files"); }, false},
      {"old resources aside, beside what earlier installs left", InstallStep::MovingNewShare,
       [](const fs::path& p, const fs::path&) {
         // Unpack folders whose clean-up stopped after their program went: older resources.
         for (const char* name : {".pellora-light-update-aaaaaa", ".pellora-light-update-zzzzzz"})
           test::write_file(p / name / "previous-share/hooks/pellora-hook", "older hook\n", 0755);
       },
       true},
  };
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  test::TempDir tmp;
  make_old_install(tmp.path() / "old");
  const auto old_tree = tree(tmp.path() / "old");
  make_old_install(tmp.path() / "new");
  ASSERT_TRUE(install_update_archive(archive, tmp.path() / "new", kNext));
  const auto new_tree = tree(tmp.path() / "new");

  for (const auto& j : journals)
    for (const auto& c : states) {
      SCOPED_TRACE(std::string(j.name) + " journal, " + c.name);
      const fs::path prefix = tmp.path() / "prefix";
      fs::remove_all(prefix);
      make_old_install(prefix);
      int status = install_killed_at(archive, prefix, c.cut);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached";
      // Looked up before the losses are applied, because one of them adds more folders of the same
      // kind, and unpack_folder returns whichever comes first.
      const fs::path unpacked = unpack_folder(prefix);
      j.spoil(prefix / ".pellora-light-update.journal");
      // A state with nullptr loses nothing beyond the journal. The four kinds of journal and seven
      // states make 28 interrupted installs, each from a fresh prefix.
      if (c.lost) c.lost(prefix, unpacked);

      auto recovered = recover_interrupted_install(prefix);
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_EQ(tree(prefix), c.becomes_new ? new_tree : old_tree);
      EXPECT_EQ(recovered->cleanup_failure, "");
      if (c.becomes_new) {
        EXPECT_EQ(recovered->kind, Recovery::Kind::Completed);
        // Both cuts used here come before the program's rename, so a completed update always has
        // the program replaced by the recovery, and an undone one still finds the old program in
        // its place.
        EXPECT_TRUE(recovered->program_replaced);
        EXPECT_EQ(recovered->notice,
                  "the journal of an interrupted update could not be read, but " +
                      unpacked.string() + " held the update whole: the update was completed");
      } else {
        EXPECT_EQ(recovered->kind, Recovery::Kind::Undone);
        EXPECT_EQ(recovered->detail, "the journal could not be read and the update in " +
                                         unpacked.string() +
                                         " was not whole: the previous resources were put back "
                                         "into " +
                                         (prefix / "share/pellora-light").string());
      }
    }
}

TEST(InstallArchive, OneInstallAtATimeIntoAPrefix) {
  test::TempDir tmp;
  make_old_install(tmp.path());
  const auto before = tree(tmp.path());
  // The lock is on the prefix folder itself. A flock belongs to the open file, not to the process,
  // so this descriptor shuts out the install's own even though both are in one process. The
  // install has to fail at once here; waiting for the lock would hang the test.
  int held = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = install_update_archive(test::make_tar_gz(test::good_update_entries("0.2.0")), tmp.path(),
                                  kNext);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("another update is being installed"), std::string::npos);
  EXPECT_EQ(tree(tmp.path()), before);
  ::close(held);
  // Closing the descriptor gives up the lock, and the same archive then installs, so the refusal
  // left nothing behind that blocks a later try.
  EXPECT_TRUE(install_update_archive(test::make_tar_gz(test::good_update_entries("0.2.0")),
                                     tmp.path(), kNext));
}

}  // namespace
}  // namespace pellora::platform

#ifdef PELLORA_APP
namespace pellora::platform {
namespace {

// The real program, started as a user starts it from a prefix (without a display, so it ends
// once start-up reaches the window).
class ProgramStart : public ::testing::Test {
 protected:
  void SetUp() override { lay_out(); }
  // Starts from an empty prefix each time, so a test may call it again between its cases. Unlike
  // make_old_install it puts the real application in bin, as that is what start() runs.
  void lay_out() {
    fs::remove_all(prefix_);
    fs::create_directories(prefix_ / "bin");
    fs::copy_file(PELLORA_APP, prefix_ / "bin/pellora-light");
    test::write_file(prefix_ / "share/pellora-light/hooks/pellora-hook", "old hook\n", 0755);
  }
  test::RunResult start() {
    // run_program's child inherits these. HOME points into the temporary folder, and the two
    // display variables are unset, so the old program stops for want of a display. All three get
    // their former values back on return.
    test::ScopedEnv home("HOME", (tmp_.path() / "home").string());
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    return test::run_program({(prefix_ / "bin/pellora-light").string()}, std::chrono::seconds(60));
  }
  // Has to be declared ahead of prefix_: members are initialised in the order of declaration, and
  // prefix_ is made from this folder's path.
  test::TempDir tmp_;
  const fs::path prefix_ = tmp_.path() / "prefix";
};

TEST_F(ProgramStart, FinishesAnInstallCutOffWithoutResourcesAndStartsTheNewProgram) {
  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  const fs::path whole = tmp_.path() / "whole";
  make_old_install(whole);
  ASSERT_TRUE(install_update_archive(archive, whole, kNext));
  const fs::path journal = prefix_ / ".pellora-light-update.journal";
  const struct {
    const char* name;
    std::function<void()> lost;  // what of the journal did not reach the disk
    const char* said;            // on standard error, among other lines
  } cases[] = {
      {"journal as written", nullptr, "pellora-light: an interrupted update into "},
      {"journal empty", [&] { test::write_file(journal, ""); },
       "pellora-light: the journal of an interrupted update could not be read, but "},
      {"journal gone", [&] { fs::remove(journal); },
       "pellora-light: the journal of an interrupted update could not be read, but "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    int status = install_killed_at(archive, prefix_, InstallStep::MovingNewShare);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Confirms the state under test: the old resources are aside and the new ones not in, so the
    // program starts from a prefix without its resources.
    ASSERT_FALSE(fs::exists(prefix_ / "share/pellora-light"));
    if (c.lost) c.lost();

    // The new program here is the test's copy of `true`: it ends at once with 0, where the old
    // one, finding no display, would end with 101.
    auto run = start();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The other prefix began with different old files, but the update replaces both the program
    // and the resource folder, so the two have to end the same.
    EXPECT_EQ(tree(prefix_), tree(whole));
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    // The missing folder has to be restored before the program checks for it; otherwise the line
    // about an incomplete install would appear.
    EXPECT_EQ(run.output.find("incomplete"), std::string::npos) << run.output;
  }
}

// A `bin` kept in a dotfiles folder: the resources stay beside the link, and an update cut off
// there is finished there, the link kept.
TEST_F(ProgramStart, FindsItsPrefixThroughABinThatIsALink) {
  const fs::path dotfiles = tmp_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(prefix_ / "bin", dotfiles / "bin");
  fs::create_directory_symlink(dotfiles / "bin", prefix_ / "bin");
  // The program's real file now lies in dotfiles/bin, with no share folder beside it. A prefix
  // worked out from there would make it report an incomplete install. The exit code 101 shows that
  // it got as far as looking for a display.
  auto run = start();
  EXPECT_EQ(run.output.find("incomplete"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 101) << run.output;

  const std::string archive = test::make_tar_gz(test::good_update_entries("0.2.0"));
  const fs::path whole = tmp_.path() / "whole";
  make_old_install(whole);
  ASSERT_TRUE(install_update_archive(archive, whole, kNext));
  int status = install_killed_at(archive, prefix_, InstallStep::MovingNewShare);
  ASSERT_TRUE(WIFSIGNALED(status));
  run = start();
  EXPECT_EQ(run.exit_code, 0) << run.output;  // the new program ran
  EXPECT_EQ(run.output.find("incomplete"), std::string::npos) << run.output;
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin"), dotfiles / "bin");
  // Compared through EXPECT_TRUE so that a failure does not print two whole programs.
  EXPECT_TRUE(test::read_file(dotfiles / "bin/pellora-light") ==
              test::read_file(whole / "bin/pellora-light"));
  EXPECT_EQ(tree(prefix_ / "share"), tree(whole / "share"));
  // The unpack folder and the journal may lie on neither side of the link once the update is
  // finished.
  EXPECT_EQ(names_in(prefix_), (std::vector<std::string>{"bin", "share"}));
  EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"bin"});
}

TEST_F(ProgramStart, SaysSoWhenTheResourceFolderIsMissing) {
  // No install was interrupted here, so there is nothing to recover the resources from and the
  // program can only report the missing folder.
  fs::remove_all(prefix_ / "share");
  auto run = start();
  EXPECT_NE(run.output.find("pellora-light: the install is incomplete: " +
                            (prefix_ / "share/pellora-light").string() + " is missing"),
            std::string::npos)
      << run.output;

  // A whole prefix starts without that line.
  test::write_file(prefix_ / "share/pellora-light/hooks/pellora-hook", "hook\n", 0755);
  run = start();
  EXPECT_EQ(run.output.find("incomplete"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 101) << run.output;
}

}  // namespace
}  // namespace pellora::platform
#endif
