// The newc unpacker over an in-memory file tree standing in for the VFS:
// archives made here entry by entry and by GNU cpio, fed whole and in
// small pieces, and the broken forms with their messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_shim.h"

#include "../../../init/initramfs_vfs.h"
#include <veska/errno.h>
#include <veska/root_dev.h>

namespace {

// These octal values match the type bits of a Unix mode, so a mode taken from an archive header
// can be stored and compared unchanged: 0100644 & IFMT gives 0100000, IFREG.
constexpr unsigned IFMT = 0170000, IFDIR = 0040000, IFREG = 0100000, IFLNK = 0120000, IFCHR = 0020000,
                   IFBLK = 0060000, IFIFO = 0010000;

// One inode. Names in tree and open descriptors in fds share it through node_ptr, so a hard link
// is a second key holding the same pointer, and a file unlinked while open lives until its
// descriptor is closed.
struct node {
  unsigned mode = 0;
  u32 uid = 0, gid = 0, rdev = 0;
  std::string data;  // file contents or link target
  // -1 means no time was ever set; the sample's times are all positive, so a skipped set_times
  // shows up as a mismatch.
  s64 mtime = -1;
  int nlink = 1;
};
using node_ptr = std::shared_ptr<node>;

// A flat map from normalized full path to node. The root has no entry, and a directory's children
// are known only by their path prefix.
std::map<std::string, node_ptr> tree;
std::map<int, node_ptr> fds;
// Descriptor numbers are never reused, not even across SetUp, so a stale one is not found in fds
// instead of reaching another file.
int next_fd = 3;
s64 clock_now = 1000000;  // what a change stamps on a directory

// Brings "./etc", "/etc" and "etc" to the one key "etc". Each function that takes a path has to go
// through this before it touches tree.
std::string norm(const char *p) {
  std::string s = p;
  while (s.rfind("./", 0) == 0) s.erase(0, 2);
  while (!s.empty() && s[0] == '/') s.erase(0, 1);
  return s;
}

// "etc/passwd" gives "etc"; a top-level name gives the empty string, which make() takes as the
// root that needs no lookup.
std::string parent(const std::string &p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// The pointer is borrowed from the map: erasing the last name of a node that is not open leaves it
// dangling.
node *find(const std::string &p) {
  auto it = tree.find(p);
  return it == tree.end() ? nullptr : it->second.get();
}

// Creating a name needs its directory and changes that directory's time.
long make(const char *path, node_ptr n) {
  std::string p = norm(path);
  std::string dir = parent(p);
  if (!dir.empty()) {
    node *d = find(dir);
    if (!d) return -ENOENT;
    if ((d->mode & IFMT) != IFDIR) return -ENOTDIR;
    d->mtime = clock_now;
  }
  // An existing name is refused, so an entry that changes a path's type can succeed only after the
  // old node was removed.
  if (find(p)) return -EEXIST;
  tree[p] = std::move(n);
  return 0;
}

node_ptr fresh(unsigned mode) {
  auto n = std::make_shared<node>();
  n->mode = mode;
  return n;
}

}  // namespace

namespace initramfs_vfs {

// File types are positive and errors negative, so the sign tells them apart. The name itself is
// looked up; a symlink is reported as IFLNK and not followed.
long lstat_type(const char *path) {
  node *n = find(norm(path));
  return n ? (long)(n->mode & IFMT) : -ENOENT;
}
long unlink(const char *path) {
  std::string p = norm(path);
  node *n = find(p);
  if (!n) return -ENOENT;
  if ((n->mode & IFMT) == IFDIR) return -EISDIR;
  // The count drops before the erase, since erasing the last reference destroys the node. Other
  // hard links then see the lower count.
  n->nlink--;
  tree.erase(p);
  return 0;
}
long rmdir(const char *path) {
  std::string p = norm(path);
  node *n = find(p);
  if (!n) return -ENOENT;
  // The slash added to the prefix keeps a sibling out of it: "dev2" does not make "dev" non-empty,
  // while "dev/null" does.
  for (auto &[name, _] : tree)
    if (name.rfind(p + "/", 0) == 0) return -ENOTEMPTY;
  tree.erase(p);
  return 0;
}
// An existing node is opened as it is, with its mode and owner, and is emptied unless keep is set.
// With keep, later writes go after the old contents.
long open_for_write(const char *path, unsigned mode, bool keep) {
  std::string p = norm(path);
  node_ptr n;
  auto it = tree.find(p);
  if (it != tree.end()) {
    n = it->second;
    if (!keep) n->data.clear();
  } else {
    n = fresh(IFREG | (mode & 07777));
    long err = make(path, n);
    if (err) return err;
  }
  fds[next_fd] = n;
  return next_fd++;
}
// There is no file position: data is appended, so pieces handed over in order join up. The whole
// count is taken, so a short write never occurs here.
long write(int fd, const char *buf, size_t count) {
  auto it = fds.find(fd);
  if (it == fds.end()) return -EBADF;
  it->second->data.append(buf, count);
  return (long)count;
}
// erase() returns the number of entries removed, so closing the same descriptor twice gives -EBADF
// the second time.
long close(int fd) { return fds.erase(fd) ? 0 : -EBADF; }
// at() throws for a descriptor that is not open, so use after close ends in an exception and not
// in an error code that could be ignored.
long fchown(int fd, u32 uid, u32 gid) {
  fds.at(fd)->uid = uid;
  fds.at(fd)->gid = gid;
  return 0;
}
long fchmod(int fd, unsigned mode) {
  node &n = *fds.at(fd);
  // Only the permission bits are replaced; losing the type bits would make the node fail each
  // later IFMT comparison.
  n.mode = (n.mode & IFMT) | (mode & 07777);
  return 0;
}
long ftruncate(int fd, unsigned long length) {
  fds.at(fd)->data.reserve(length);  // the file's size comes from its writes here
  return 0;
}
long mkdir(const char *path, unsigned mode) { return make(path, fresh(IFDIR | (mode & 07777))); }
long chown(const char *path, u32 uid, u32 gid) {
  node *n = find(norm(path));
  if (!n) return -ENOENT;
  n->uid = uid;
  n->gid = gid;
  return 0;
}
// Forwarding is enough because chown() here changes the named node and never resolves a symlink.
long lchown(const char *path, u32 uid, u32 gid) { return chown(path, uid, gid); }
long chmod(const char *path, unsigned mode) {
  node *n = find(norm(path));
  if (!n) return -ENOENT;
  n->mode = (n->mode & IFMT) | (mode & 07777);
  return 0;
}
// The mode is kept whole, type bits included, since the type of the node comes from the caller.
long mknod(const char *path, unsigned mode, u32 dev) {
  node_ptr n = fresh(mode);
  n->rdev = dev;
  return make(path, n);
}
long symlink(const char *target, const char *path) {
  node_ptr n = fresh(IFLNK | 0777);
  n->data = target;
  return make(path, n);
}
long link(const char *old_path, const char *new_path) {
  auto it = tree.find(norm(old_path));
  if (it == tree.end()) return -ENOENT;
  node_ptr n = it->second;
  long err = make(new_path, n);
  // The count rises only once the second name exists, so a failed link leaves the node unchanged.
  if (!err) n->nlink++;
  return err;
}
// A directory's time has to be set after its last child is made, because make() overwrites it with
// clock_now.
long set_times(const char *path, s64 mtime) {
  node *n = find(norm(path));
  if (!n) return -ENOENT;
  n->mtime = mtime;
  return 0;
}

}  // namespace initramfs_vfs

namespace {

// The tests fill this by position, so the field order matters: {"dev/sda", IFBLK | 0660, "", 0, 1,
// 0, 6, 1500000006, 8, 0} means one link, uid 0, gid 6 and device 8:0.
struct entry_spec {
  std::string name;
  unsigned mode;
  std::string body;
  // An ino of 0 asks newc() for a number of its own. Entries meant as hard links give the same
  // nonzero ino and an nlink of 2.
  unsigned long ino = 0, nlink = 1, uid = 0, gid = 0, mtime = 0, rmaj = 0, rmin = 0;
  long namesize = -1;  // -1: the name's length + 1
};

// Fills eight digits from the right, four bits at a time, so 4097 becomes "00001001". Bits above
// the low 32 are dropped.
std::string hex8(unsigned long v) {
  std::string s(8, '0');
  for (int i = 7; i >= 0; i--, v >>= 4) s[i] = "0123456789ABCDEF"[v & 15];
  return s;
}

void pad4(std::string &s) {
  while (s.size() % 4) s += '\0';
}

// Starts above the inode numbers the tests give by hand (77, 78, 90) and is not reset, so entries
// that leave ino at 0 are not paired by accident.
unsigned long next_ino = 100;

std::string newc(const entry_spec &e) {
  std::string s = "070701";
  unsigned long namesize = e.namesize >= 0 ? (unsigned long)e.namesize : e.name.size() + 1;
  // Thirteen fields follow the six magic bytes, 110 bytes in all. The order is the format's own:
  // the two zeros after the body size are the device holding the file, the last one is the
  // checksum.
  for (unsigned long v : {e.ino ? e.ino : next_ino++, (unsigned long)e.mode, e.uid, e.gid, e.nlink, e.mtime,
                          (unsigned long)e.body.size(), 0ul, 0ul, e.rmaj, e.rmin, namesize, 0ul})
    s += hex8(v);
  // The name area as the header's name size lays it out.
  std::string area = e.name;
  // The header's 110 bytes are 2 more than a multiple of 4, so the name area must be too. A name
  // size of 5 gives 6 bytes, and 116 is aligned. A name longer than the area is cut, which is how
  // the bad name sizes leave out the NUL.
  area.resize(((namesize + 1) & ~3ul) + 2, '\0');
  s += area;
  s += e.body;
  // The body starts aligned, so padding the whole string pads just the body, and entries can be
  // joined without further care.
  pad4(s);
  return s;
}

std::string trailer() { return newc({"TRAILER!!!", 0, ""}); }

std::string archive(const std::vector<entry_spec> &entries, bool with_trailer = true) {
  std::string s;
  for (const entry_spec &e : entries) s += newc(e);
  if (with_trailer) s += trailer();
  return s;
}

// A null result means no complaint, otherwise it is the message. The size is passed along because
// archives are full of NUL bytes.
const char *unpack(const std::string &a) { return initramfs_unpack(a.data(), a.size()); }

class Initramfs : public ::testing::Test {
 protected:
  // Tests also call this directly to start over with an empty tree. That drops open descriptors
  // too, so the check in TearDown() sees only those opened since the last call.
  void SetUp() override {
    tree.clear();
    fds.clear();
    host_log_clear();
  }
  void TearDown() override { EXPECT_TRUE(fds.empty()) << "a descriptor was left open"; }
};

// Directories stand before their contents, as make() refuses a name whose directory is missing.
// Each time differs, so a time put on the wrong entry is noticed.
const std::vector<entry_spec> sample = {
    {"etc", IFDIR | 0755, "", 0, 2, 0, 0, 1500000000},
    {"etc/passwd", IFREG | 0644, "root:x:0:0::/root:/bin/sh\n", 0, 1, 0, 0, 1500000001},
    {"etc/shadow", IFREG | 0600, "", 0, 1, 0, 42, 1500000002},
    {"etc/motd", IFLNK | 0777, "/etc/issue", 0, 1, 7, 8, 1500000003},
    {"dev", IFDIR | 0755, "", 0, 2, 0, 0, 1500000004},
    {"dev/null", IFCHR | 0666, "", 0, 1, 0, 0, 1500000005, 1, 3},
    {"dev/sda", IFBLK | 0660, "", 0, 1, 0, 6, 1500000006, 8, 0},
    {"dev/fifo", IFIFO | 0620, "", 0, 1, 5, 5, 1500000007},
};

void expect_sample() {
  // Comparing the counts also catches entries that should not be there, such as a file named after
  // the trailer.
  ASSERT_EQ(tree.size(), sample.size());
  for (const entry_spec &e : sample) {
    node *n = find(e.name);
    ASSERT_NE(n, nullptr) << e.name;
    EXPECT_EQ(n->mode, e.mode) << e.name;
    EXPECT_EQ(n->uid, e.uid) << e.name;
    EXPECT_EQ(n->gid, e.gid) << e.name;
    EXPECT_EQ(n->mtime, (s64)e.mtime) << e.name;
    if ((e.mode & IFMT) == IFREG || (e.mode & IFMT) == IFLNK) EXPECT_EQ(n->data, e.body) << e.name;
  }
  EXPECT_EQ(find("dev/null")->rdev, 0x103u);  // external form of 1:3
  EXPECT_EQ(find("dev/sda")->rdev, 0x800u);
}

TEST_F(Initramfs, EntriesOfEveryKindWithOwnersModesAndTimes) {
  EXPECT_EQ(unpack(archive(sample)), nullptr);
  expect_sample();
  // Files were made inside the directories after their own entries; the
  // directories still carry the archive's times.
  EXPECT_EQ(host_log(), "");
}

// An archive cut at any byte ends without a message, keeps the entries
// before the cut, and leaves no file open.
TEST_F(Initramfs, CutAnywhereEndsQuietly) {
  std::string a = archive(sample);
  for (size_t cut = 1; cut < a.size(); cut++) {
    SetUp();
    EXPECT_EQ(unpack(a.substr(0, cut)), nullptr) << cut;
    EXPECT_TRUE(fds.empty()) << cut;
    EXPECT_LE(tree.size(), sample.size());
    // From this length on both entries are complete: 116 bytes for "etc" and 152 for "etc/passwd",
    // 268 together. Shorter cuts may hold part of the body or no file at all.
    if (cut >= archive({sample[0], sample[1]}, false).size())
      EXPECT_EQ(find("etc/passwd")->data, sample[1].body);
  }
  // Cut inside a file's body: the part that came is written.
  SetUp();
  std::string f = newc({"f", IFREG | 0644, "0123456789"});
  // The last 6 bytes are 2 of padding and 4 of body, which leaves the digits 0 to 5.
  EXPECT_EQ(unpack(f.substr(0, f.size() - 6)), nullptr);
  EXPECT_EQ(find("f")->data, "012345");
}

TEST_F(Initramfs, ConcatenatedArchivesAndTheirPadding) {
  std::string a = archive({{"one", IFREG | 0644, "1"}});
  std::string b = archive({{"two", IFREG | 0644, "22"}});
  EXPECT_EQ(unpack(a + std::string(512, '\0') + b), nullptr);
  EXPECT_NE(find("one"), nullptr);
  EXPECT_NE(find("two"), nullptr);

  // Three zeros put the second archive at an offset that is not a multiple of 4; the 512 above
  // keep it aligned.
  SetUp();
  EXPECT_STREQ(unpack(a + std::string(3, '\0') + b), "broken padding");
  EXPECT_NE(find("one"), nullptr);
  EXPECT_EQ(find("two"), nullptr);
}

TEST_F(Initramfs, BrokenArchivesGiveTheirMessageAndKeepWhatCameBefore) {
  std::string good = archive({{"kept", IFREG | 0644, "k"}});
  std::string odc = "070707" + std::string(110, '0');
  std::string gzip = "\x1f\x8b\x08\x00" + std::string(40, 'x');
  // The xz magic is split after \xfd because a hex escape takes in every hex digit that follows,
  // and 7 is one.
  struct {
    std::string input;
    const char *message;
  } cases[] = {
      {odc, "incorrect cpio method used: use -H newc option"},
      {good + odc, "incorrect cpio method used: use -H newc option"},
      {gzip, "compression method gzip not configured"},
      {std::string("BZh91AY&SY") + std::string(20, 'x'), "compression method bzip2 not configured"},
      {std::string("\xfd"
                   "7zXZ") +
           std::string(20, 'x'),
       "compression method xz not configured"},
      {good + "junk after the trailer", "junk in compressed archive"},
      {"070702" + std::string(200, '0'), "no cpio magic"},
  };
  for (auto &c : cases) {
    SetUp();
    EXPECT_STREQ(unpack(c.input), c.message) << c.input.substr(0, 8);
    if (c.input.rfind(good, 0) == 0) EXPECT_NE(find("kept"), nullptr);
  }
}

TEST_F(Initramfs, BadNameSizesAreSkippedAndACutHeaderEndsQuietly) {
  // "a" and "b" enclose the bad entries: "b" is found only if each of those was skipped by its
  // exact length, body and padding included.
  std::string a = newc({"a", IFREG | 0644, "x"});
  a += newc({"ignored", IFREG | 0644, "body", 0, 1, 0, 0, 0, 0, 0, 0});                  // name size 0
  a += newc({std::string(4097, 'n'), IFREG | 0644, "body", 0, 1, 0, 0, 0, 0, 0, 4097});  // above 4096
  // Name sizes that leave out the name's NUL.
  a += newc({"unterminated", IFREG | 0644, "body", 0, 1, 0, 0, 0, 0, 0, 5});
  a += newc({"linkname", IFLNK | 0777, "target", 0, 1, 0, 0, 0, 0, 0, 4});
  a += newc({"b", IFDIR | 0700, ""});
  std::string whole = a + trailer();
  EXPECT_EQ(unpack(whole), nullptr);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_NE(find("a"), nullptr);
  EXPECT_NE(find("b"), nullptr);

  // A stream cut inside a header: no message, what came before stays.
  SetUp();
  // 50 bytes end inside the trailer's 110-byte header.
  EXPECT_EQ(unpack(a + trailer().substr(0, 50)), nullptr);
  EXPECT_NE(find("b"), nullptr);
  EXPECT_EQ(host_log(), "");
}

TEST_F(Initramfs, ExistingPathsOfAnotherTypeAreReplaced) {
  ASSERT_EQ(unpack(archive({{"x", IFDIR | 0755, ""},
                            {"y", IFREG | 0644, "file"},
                            {"d", IFDIR | 0755, ""},
                            {"d/inside", IFREG | 0644, "i"}})),
            nullptr);
  // "y" changes twice within one archive, from file to directory to symlink, so both unlink and
  // rmdir are needed on the same path.
  EXPECT_EQ(unpack(archive({{"x", IFREG | 0600, "now a file"},
                            {"y", IFDIR | 0750, ""},
                            {"d", IFDIR | 0700, ""},
                            {"y", IFLNK | 0777, "target"}})),
            nullptr);
  EXPECT_EQ(find("x")->mode, IFREG | 0600);
  EXPECT_EQ(find("x")->data, "now a file");
  EXPECT_EQ(find("y")->mode & IFMT, IFLNK);
  EXPECT_EQ(find("y")->data, "target");
  // A directory entry over a directory keeps it and what it holds.
  EXPECT_EQ(find("d")->mode, IFDIR | 0700);
  EXPECT_NE(find("d/inside"), nullptr);
}

TEST_F(Initramfs, HardLinksShareOneFile) {
  // The body comes with the second name only, so it has to reach the node made for the first.
  // "other" claims two links as well, but its inode number matches no other entry.
  EXPECT_EQ(unpack(archive({{"first", IFREG | 0644, "", 77, 2},
                            {"second", IFREG | 0644, "shared body", 77, 2},
                            {"other", IFREG | 0644, "own", 78, 2},
                            {"n1", IFCHR | 0600, "", 90, 2, 0, 0, 0, 4, 64},
                            {"n2", IFCHR | 0600, "", 90, 2, 0, 0, 0, 4, 64}})),
            nullptr);
  ASSERT_NE(find("first"), nullptr);
  EXPECT_EQ(find("first"), find("second"));
  EXPECT_EQ(find("first")->nlink, 2);
  EXPECT_EQ(find("first")->data, "shared body");
  EXPECT_NE(find("other"), find("first"));
  EXPECT_EQ(find("n1"), find("n2"));
  // The same inode number in a later archive is a new file.
  EXPECT_EQ(unpack(archive({{"third", IFREG | 0644, "new", 77, 2}})), nullptr);
  // Both nodes are alive in the tree here, so different pointers do mean different files.
  EXPECT_NE(find("third"), find("first"));
}

TEST_F(Initramfs, SymlinkTargetsUpToTheLimit) {
  std::string longest(4096, 't');
  EXPECT_EQ(unpack(archive({{"rel", IFLNK | 0777, "../a/b"},
                            {"abs", IFLNK | 0777, "/etc/x", 0, 1, 3, 4, 99},
                            {"long", IFLNK | 0777, longest},
                            {"toolong", IFLNK | 0777, longest + "t"}})),
            nullptr);
  EXPECT_EQ(find("rel")->data, "../a/b");
  EXPECT_EQ(find("abs")->data, "/etc/x");
  EXPECT_EQ(find("abs")->uid, 3u);
  EXPECT_EQ(find("abs")->mtime, 99);
  EXPECT_EQ(find("long")->data, longest);
  // A target of 4097 bytes drops that one entry, and the unpack above still returned no message.
  EXPECT_EQ(find("toolong"), nullptr);
}

// An archive as GNU cpio writes it, of a tree made here.
TEST_F(Initramfs, ArchiveMadeByGnuCpio) {
  char dir[] = "/tmp/veska-initramfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  // set -e turns any failed step into a nonzero status for the check below. Sorting puts a
  // directory before its contents, and -mindepth 1 leaves out "." itself. The script may hold no
  // single quote, since it is passed inside a pair of them.
  std::string script = "set -e; cd " + d +
                       "; mkdir -p src/a/b; cd src; printf hello > a/b/f; head -c 4097 /dev/zero > big;"
                       " ln big big2; ln -s a/b/f rel; ln -s /abs/path abs; mkfifo p; chmod 0741 a/b/f;"
                       " touch -h -d @123456789 rel; touch -d @987654321 a/b/f a;"
                       " find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc > ../a.cpio";
  ASSERT_EQ(system(("sh -c '" + script + "'").c_str()), 0);
  FILE *f = fopen((d + "/a.cpio").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string a;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) a.append(buf, n);
  fclose(f);
  (void)system(("rm -rf " + d).c_str());

  EXPECT_EQ(unpack(a), nullptr);
  EXPECT_EQ(find("a/b/f")->data, "hello");
  EXPECT_EQ(find("a/b/f")->mode, IFREG | 0741);
  EXPECT_EQ(find("a/b/f")->mtime, 987654321);
  // Making a/b stamped "a" with clock_now, so this holds only if the archive's time was applied
  // afterwards.
  EXPECT_EQ(find("a")->mtime, 987654321);
  EXPECT_EQ(find("big")->data, std::string(4097, '\0'));
  EXPECT_EQ(find("big"), find("big2"));
  EXPECT_EQ(find("rel")->data, "a/b/f");
  EXPECT_EQ(find("rel")->mtime, 123456789);
  EXPECT_EQ(find("abs")->data, "/abs/path");
  // Only the type is compared, as the permissions mkfifo gives depend on the umask.
  EXPECT_EQ(find("p")->mode & IFMT, IFIFO);
}

}  // namespace
