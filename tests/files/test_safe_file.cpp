// The safe-file layer: what another user may have put in a file's place (a
// link, a hard link, a FIFO, a folder swapped for a link) is never written
// through, and the home check refuses every folder another user could change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "files/safe_file.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using safe_file::unique_fd;

namespace {

// One way of standing in a file's place. The test runs make on a fresh sandbox, calls open_file
// with flags, and expects no descriptor and errno equal to want_errno.
struct plant {
  const char* name;
  // Builds, in root, what stands at root/home/f (and what it may point at).
  void (*make)(const std::string& root);
  int flags;
  int want_errno;
};

// Lies beside home, not in it, so the tests can read it afterwards to see whether an operation on
// home/f went through to it.
std::string victim(const std::string& root) { return root + "/victim"; }

void make_link(const std::string& root) {
  cartest::sandbox::write_file(victim(root), "keep");
  symlink(victim(root).c_str(), (root + "/home/f").c_str());
}
// Creates no victim, so an open that followed the link with O_CREAT would bring the victim into
// being; its absence afterwards is the proof.
void make_dangling_link(const std::string& root) { symlink(victim(root).c_str(), (root + "/home/f").c_str()); }
// Both names are the same regular file, so there is no link to refuse. What marks it is a link
// count of 2, hence the EMLINK in the table.
void make_hard_link(const std::string& root) {
  cartest::sandbox::write_file(victim(root), "keep");
  link(victim(root).c_str(), (root + "/home/f").c_str());
}
// Needs home/sub to exist already, because fs::rename throws on a missing source; the test body
// makes it before calling any maker.
void make_folder_link(const std::string& root) {
  fs::create_directories(root + "/elsewhere");
  fs::rename(root + "/home/sub", root + "/moved");
  symlink((root + "/elsewhere").c_str(), (root + "/home/sub").c_str());
}

// The flags differ because each would harm the victim differently: O_TRUNC empties it at the open
// itself, O_APPEND lets later writes add to it, and O_CREAT alone makes a missing one. O_EXCL
// reports EEXIST for any name already there, even a dangling link.
const plant c_plants[] = {
    {"link, append", make_link, O_WRONLY | O_CREAT | O_APPEND, ELOOP},
    {"link, truncate", make_link, O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
    {"dangling link, create", make_dangling_link, O_WRONLY | O_CREAT, ELOOP},
    {"dangling link, new file", make_dangling_link, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
    {"hard link, append", make_hard_link, O_WRONLY | O_CREAT | O_APPEND, EMLINK},
    {"folder swapped for a link", make_folder_link, O_WRONLY | O_CREAT, ENOTDIR},
};

class SafeFilePlant : public ::testing::TestWithParam<plant> {};

TEST_P(SafeFilePlant, NothingIsWrittenThroughIt) {
  cartest::sandbox box;
  const plant& p = GetParam();
  fs::create_directories(box.home_path("sub"));
  p.make(box.root());
  // The folder plant swaps the parent, so its target must pass through sub; the others replace the
  // last part of the path, f itself.
  const std::string target = std::string(p.make == make_folder_link ? box.home_path("sub/f") : box.home_path("f"));
  // Cleared so that a value left over from building the plant cannot pass for the one open_file
  // has to set.
  errno = 0;
  const unique_fd fd = safe_file::open_file(target, p.flags, 0644);
  EXPECT_FALSE(fd) << p.name;
  EXPECT_EQ(errno, p.want_errno) << p.name << ": " << std::strerror(errno);
  EXPECT_FALSE(cartest::sandbox::exists(box.path("elsewhere/f"))) << p.name;
  // Where a maker wrote the victim, its text must be unchanged. The other two makers never write
  // it, so there its mere existence would show a write through the link.
  if (p.make != make_dangling_link && p.make != make_folder_link) {
    EXPECT_EQ(cartest::sandbox::read_file(victim(box.root())), "keep") << p.name;
  } else {
    EXPECT_FALSE(cartest::sandbox::exists(victim(box.root()))) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, SafeFilePlant, ::testing::ValuesIn(c_plants));

TEST(SafeFile, OrdinaryFilesOpenAndFoldersAreMade) {
  cartest::sandbox box;
  // Nothing in this test makes a or a/b beforehand, so a valid dir means the call made both
  // levels.
  const unique_fd dir = safe_file::open_dir(box.home_path("a/b"), true, 0700);
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(stat(box.home_path("a/b").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unwanted
  // special bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    // The inner scope ends the descriptor's life before the file is read back and renamed. The
    // count of 4 covers "one\n" without its terminating NUL.
    const unique_fd fd = safe_file::open_file(box.home_path("a/b/f"), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(safe_file::write_all(fd.get(), "one\n", 4));
  }
  EXPECT_EQ(cartest::sandbox::read_file(box.home_path("a/b/f")), "one\n");
  EXPECT_FALSE(safe_file::open_file(box.home_path("a/b/f"), O_WRONLY | O_CREAT | O_EXCL));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(safe_file::rename_file(box.home_path("a/b/f"), box.home_path("a/g")), 0);
  // From here the file has two names, a/g and a/b/h. Removing a/g below takes away one name only.
  EXPECT_EQ(safe_file::link_file(box.home_path("a/g"), box.home_path("a/b/h")), 0);
  EXPECT_EQ(cartest::sandbox::read_file(box.home_path("a/b/h")), "one\n");
  EXPECT_EQ(safe_file::unlink_file(box.home_path("a/g")), 0);
  EXPECT_FALSE(cartest::sandbox::exists(box.home_path("a/g")));
}

TEST(SafeFile, ReplaceSwapsALinkForTheFileAndLeavesItsTarget) {
  cartest::sandbox box;
  cartest::sandbox::write_file(victim(box.root()), "keep");
  ASSERT_EQ(symlink(victim(box.root()).c_str(), box.home_path("f").c_str()), 0);
  ASSERT_TRUE(safe_file::replace_file(box.home_path("f"), "new\n", 0640));
  struct stat st {};
  // lstat, since stat would follow a link still standing at f and report the victim, which is a
  // regular file as well.
  ASSERT_EQ(lstat(box.home_path("f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(cartest::sandbox::read_file(box.home_path("f")), "new\n");
  EXPECT_EQ(cartest::sandbox::read_file(victim(box.root())), "keep");
  // The single entry is f; a temporary file left behind by the replacement would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.home()), fs::directory_iterator()), 1);
}

TEST(SafeFile, LinkingALinkLinksTheLinkItself) {
  cartest::sandbox box;
  cartest::sandbox::write_file(victim(box.root()), "keep");
  ASSERT_EQ(symlink(victim(box.root()).c_str(), box.home_path("f").c_str()), 0);
  ASSERT_EQ(safe_file::link_file(box.home_path("f"), box.home_path("g")), 0);
  struct stat st {};
  ASSERT_EQ(lstat(box.home_path("g").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(victim(box.root()).c_str(), &st), 0);
  // Had link_file followed f, g would be a second name of the victim and the count would be 2.
  EXPECT_EQ(st.st_nlink, 1u);
}

// What stands on the home's path, and whether the home check lets it be.
struct home_case {
  const char* name;
  mode_t parent_mode;
  uid_t parent_owner;  // 0: root
  mode_t home_mode;
  // 0 skips the chown, so the folder stays with whoever runs the tests; that is why these rows
  // also run without root.
  uid_t home_owner;
  // The link points at a plain folder, and home_mode and home_owner are then not applied.
  bool home_is_link;
  bool home_missing;
  const char* refusal;  // part of the reason, or "" where the home passes
};

// No such account has to exist, as chown takes any number. The refusal texts in the table spell
// the number out and must change with it.
constexpr uid_t c_other = 54321;

// Under a sticky parent (01777) others may add names but not rename or remove root's, so an
// existing home of root passes while a missing one is refused. Sticky on the home itself does not
// help, because others could still add files in it.
const home_case c_homes[] = {
    {"root's folders", 0755, 0, 0755, 0, false, false, ""},
    {"home 0700", 0755, 0, 0700, 0, false, false, ""},
    {"parent writable by its group", 0775, 0, 0755, 0, false, false, "writable by its group"},
    {"parent writable by others", 0757, 0, 0755, 0, false, false, "writable by others"},
    {"parent owned by another user", 0755, c_other, 0755, 0, false, false, "owned by user 54321"},
    {"home owned by another user", 0755, 0, 0755, c_other, false, false, "owned by user 54321"},
    {"home writable by others", 0755, 0, 0777, 0, false, false, "writable by others"},
    {"home sticky and writable by all", 0755, 0, 01777, 0, false, false, "writable by others"},
    {"sticky parent, root's home", 01777, 0, 0755, 0, false, false, ""},
    {"sticky parent, another user's home", 01777, 0, 0755, c_other, false, false, "owned by user 54321"},
    {"sticky parent, home a link", 01777, 0, 0755, 0, true, false, "a symbolic link"},
    {"home a link in root's folder", 0755, 0, 0755, 0, true, false, "a symbolic link"},
    {"sticky parent, home missing", 01777, 0, 0755, 0, false, true, "another user could make it first"},
    {"root's parent, home missing", 0755, 0, 0755, 0, false, true, ""},
};

class SafeFileHome : public ::testing::TestWithParam<home_case> {};

TEST_P(SafeFileHome, RefusesWhatAnotherUserCouldChange) {
  const home_case& c = GetParam();
  if (geteuid() != 0 && (c.parent_owner != 0 || c.home_owner != 0)) GTEST_SKIP() << "needs root to give a folder away";
  cartest::sandbox box;
  const std::string parent = box.path("parent"), home = parent + "/home";
  fs::create_directories(parent);
  if (c.home_is_link) {
    fs::create_directories(box.path("real"));
    ASSERT_EQ(symlink(box.path("real").c_str(), home.c_str()), 0);
  } else if (!c.home_missing) {
    fs::create_directories(home);
    ASSERT_EQ(chmod(home.c_str(), c.home_mode), 0);
    if (c.home_owner != 0) {
      ASSERT_EQ(chown(home.c_str(), c.home_owner, c.home_owner), 0);
    }
  }
  // Set by chmod because the umask cuts the mode at creation: under 022, a folder wanted as 0775
  // would come out as 0755 and test nothing.
  ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
  if (c.parent_owner != 0) {
    ASSERT_EQ(chown(parent.c_str(), c.parent_owner, c.parent_owner), 0);
  }
  const std::string why = safe_file::home_refusal(home);
  if (c.refusal[0] == '\0') {
    EXPECT_EQ(why, "") << c.name;
  } else {
    // Only a part of the reason is matched, so the rest of the wording may change; the whole text
    // is printed on failure.
    EXPECT_NE(why.find(c.refusal), std::string::npos) << c.name << ": " << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Homes, SafeFileHome, ::testing::ValuesIn(c_homes));

TEST(SafeFile, TheSandboxHomePasses) {
  cartest::sandbox box;
  EXPECT_EQ(safe_file::home_refusal(box.home()), "");
  // A relative path must be refused, but the reason is left open.
  EXPECT_NE(safe_file::home_refusal("relative/home"), "");
}

}  // namespace
