// File-system functions and the safe save, with fault injection: a writer
// that fails, a flush or close that fails, an unsearchable directory and a
// name that cannot be renamed over; the old file must survive every one.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_prop.h"
#include "tobra/s_random.h"
#include "tobra/s_xml.h"
#include "tobra/tests/test_names.h"

namespace {

// A private directory that lives as long as the variable. As a local of a test body it is removed
// before TearDown, while the library is still running. Removal goes through FILE_RmDir, which is
// itself tested below.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/tobra_fsys_XXXXXX";
        path = mkdtemp(t);
        chmod(path.c_str(), 0777);  // reachable for the unprivileged child below
    }
    ~TempDir() { FILE_RmDir(path.c_str(), true); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A missing file reads as an empty string, the same as an empty one, so tests that care about the
// difference also look at Entries or FILE_Exist.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates an existing file and keeps its mode. The stream is closed when the function returns,
// so the text is in the file before the next call looks at it.
void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A lambda without captures converts to the plain callback pointer, so the set travels through the
// context argument. Returning true continues the listing, and the set makes the directory's own
// order irrelevant.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    FILE_List(
        dir.c_str(),
        [](const char*, const char* name, void* ctx) {
            static_cast<std::set<std::string>*>(ctx)->insert(name);
            return true;
        },
        &names);
    return names;
}

// ---- A stdio back-end with injected faults ---------------------------------------------

struct Faults {
    int failWriteAfter = -1;  // bytes accepted before writes fail (-1: never)
    bool failFlush = false;
    bool failClose = false;
} faults;

// The File has to be the first member: callers hold a File*, and AsFault casts it back to the
// whole structure.
struct FaultFile {
    File file;
    FILE* fp;
    int written;
};

// Declared ahead of its definition because AsFault compares against its address, while the table
// itself needs the functions that follow.
extern const FileIO FaultIO;

// The io pointer serves as a type tag. A null stream or one from another back-end gives null
// instead of a wrong cast.
FaultFile* AsFault(File* f) { return f && f->io == &FaultIO ? reinterpret_cast<FaultFile*>(f) : nullptr; }

File* FaultOpen(const char* name, const char* mode, const FileIO* io) {
    FILE* fp = std::fopen(name, mode);
    if (!fp) return nullptr;
    // The zeroed allocation starts written at 0. It also leaves file.io null here, so AsFault
    // recognizes the stream only after the opening code has stored the table pointer in it.
    auto* f = static_cast<FaultFile*>(MEM_Alloc0(sizeof(FaultFile)));
    f->fp = fp;
    return &f->file;
}

int32_t FaultWrite(File* f, const void* bytes, int32_t n) {
    FaultFile* ff = AsFault(f);
    // The limit applies to a write as a whole. With a limit of 10 and nothing written yet, a write
    // of 100000 bytes is refused entirely, and no part of it reaches the file.
    if (faults.failWriteAfter >= 0 && ff->written + n > faults.failWriteAfter) return -1;
    ff->written += n;
    return int32_t(std::fwrite(bytes, 1, size_t(n), ff->fp));
}

// With the fault on, fflush is not called at all, so data may still sit in stdio's buffer when the
// failure is reported.
bool FaultFlush(File* f) { return !faults.failFlush && std::fflush(AsFault(f)->fp) == 0; }
int FaultFd(File* f) { return fileno(AsFault(f)->fp); }

// The file is closed even when a failure is to be reported, so the injected fault does not leak a
// descriptor. The structure itself stays allocated until FaultFree.
bool FaultClose(File* f) {
    FaultFile* ff = AsFault(f);
    bool ok = std::fclose(ff->fp) == 0;
    ff->fp = nullptr;
    return ok && !faults.failClose;
}

void FaultFree(File* f) { MEM_Free(AsFault(f)); }

// The entries are matched to FileIO's members by position. A null marks an operation this back-end
// does not provide. FaultFd matters for the permission tests, where the save works on the open
// file's descriptor.
const FileIO FaultIO = {FaultOpen, nullptr,    nullptr,    nullptr,  FaultWrite, nullptr, FaultFlush,
                        nullptr,   FaultFd,    nullptr,    nullptr,  FaultClose, FaultFree, 0};

// Writes the context string; ignores write errors, as a careless writer would.
bool WriteText(File* f, const char* path, void* context) {
    // With the write fault on, this call fails and the callback still returns true. The save has
    // to notice the failed write by itself.
    FILE_Puts(f, static_cast<const char*>(context));
    return true;
}

// Writes something before refusing, so a started temporary file exists that the save must discard.
bool Refuse(File* f, const char*, void*) {
    FILE_Puts(f, "half-written");
    return false;
}

class FsysTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOBRA_InitModules();
        // The switches are global, so a test that injected a fault would otherwise pass it on to
        // the next one.
        faults = Faults();
    }
    void TearDown() override { TOBRA_Shutdown(); }
};

}  // namespace

// FILE_DirName keeps the final separator and returns memory that the caller releases with
// MEM_Free. A name without a directory gives an empty string, not null. FILE_FindSeparator reports
// the first separator: index 2 in "ab/c/d", not 4.
TEST_F(FsysTest, PathParts) {
    char* d = FILE_DirName("file.txt", 0);
    EXPECT_STREQ(d, "");
    MEM_Free(d);
    d = FILE_DirName("/x/y.txt", 8);
    EXPECT_STREQ(d, "/x/");
    std::strcat(d, "12345678");  // the extra room is there
    MEM_Free(d);
    // A negative amount of extra room does not shorten the result; the full "a/b/" still fits.
    d = FILE_DirName("a/b/", -3);
    EXPECT_STREQ(d, "a/b/");
    MEM_Free(d);
    EXPECT_STREQ(FILE_FilePart("/x/y.txt"), "y.txt");
    EXPECT_STREQ(FILE_FilePart("plain"), "plain");
    EXPECT_TRUE(FILE_IsAbs("/x"));
    EXPECT_FALSE(FILE_IsAbs("x/"));
    EXPECT_EQ(FILE_FindSeparator("ab/c/d"), 2);
    EXPECT_EQ(FILE_FindSeparator("abc"), -1);
    EXPECT_TRUE(FILE_IsFileSeparator('/'));
    EXPECT_FALSE(FILE_IsFileSeparator('\\'));
}

// FILE_Size answers -1 for a directory as well as for a missing name, so 0 is left to mean an
// empty file.
TEST_F(FsysTest, QuestionsAboutPaths) {
    TempDir dir;
    const std::string file = dir / "file";
    Write(file, "12345");
    EXPECT_EQ(FILE_Size(file.c_str()), 5);
    EXPECT_EQ(FILE_Size(dir.path.c_str()), -1);
    EXPECT_EQ(FILE_Size((dir / "none").c_str()), -1);
    EXPECT_TRUE(FILE_IsFile(file.c_str()));
    EXPECT_FALSE(FILE_IsDir(file.c_str()));
    EXPECT_TRUE(FILE_IsDir(dir.path.c_str()));
    EXPECT_TRUE(FILE_Exist(file.c_str()));
    EXPECT_FALSE(FILE_NonExist(file.c_str()));
    EXPECT_TRUE(FILE_NonExist((dir / "none").c_str()));
    EXPECT_TRUE(FILE_NonExist((file + "/child").c_str()));  // below a regular file
    EXPECT_TRUE(FILE_CanOpen(file.c_str(), "r"));
    EXPECT_FALSE(FILE_CanOpen((dir / "none").c_str(), "r"));
    EXPECT_TRUE(FILE_Rename(file.c_str(), (dir / "moved").c_str()));
    EXPECT_TRUE(FILE_Delete((dir / "moved").c_str()));
    EXPECT_FALSE(FILE_Delete((dir / "moved").c_str()));
    int rows = 0, columns = 0;
    // On a terminal the answer depends on where the test runs, so the refusal is checked only when
    // standard output is something else.
    if (!isatty(STDOUT_FILENO)) {
        EXPECT_FALSE(IO_TermSize(&rows, &columns));
    }
}

// The trailing slash must not cause a failed attempt to create an empty last part. A directory
// that exists already counts as success, while a regular file in its place or along the path is a
// failure.
TEST_F(FsysTest, MkDirCreatesEveryMissingParent) {
    TempDir dir;
    const std::string deep = dir / "a/b/c/";
    EXPECT_TRUE(FILE_MkDir(deep.c_str()));
    EXPECT_TRUE(FILE_IsDir((dir / "a").c_str()));
    EXPECT_TRUE(FILE_IsDir((dir / "a/b").c_str()));
    EXPECT_TRUE(FILE_IsDir((dir / "a/b/c").c_str()));
    EXPECT_TRUE(FILE_MkDir(deep.c_str()));  // exists already
    EXPECT_TRUE(FILE_CreateDir((dir / "a").c_str()));
    Write(dir / "f", "x");
    EXPECT_FALSE(FILE_MkDir((dir / "f/sub").c_str()));
    EXPECT_FALSE(FILE_CreateDir((dir / "f").c_str()));
}

// The tree holds a link to an outside directory and one to an outside file. Recursive removal has
// to delete the links themselves; descending through the first one would destroy the "keep" file
// in the second temporary directory.
TEST_F(FsysTest, RmDirRemovesTreesButNeverFollowsLinksOut) {
    TempDir dir, outside;
    Write(outside / "keep", "precious");
    ASSERT_TRUE(FILE_MkDir((dir / "tree/sub/deeper").c_str()));
    Write(dir / "tree/a", "1");
    Write(dir / "tree/sub/b", "2");
    ASSERT_EQ(symlink(outside.path.c_str(), (dir / "tree/sub/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep").c_str(), (dir / "tree/link-to-file").c_str()), 0);
    EXPECT_FALSE(FILE_RmDir((dir / "tree/a").c_str(), true));
    EXPECT_FALSE(FILE_RmDir((dir / "tree/sub/link-to-dir").c_str(), true));  // a link is not a directory
    EXPECT_FALSE(FILE_RmDir((dir / "tree").c_str(), false));                 // not empty
    EXPECT_TRUE(FILE_RmDir((dir / "tree").c_str(), true));
    EXPECT_TRUE(FILE_NonExist((dir / "tree").c_str()));
    EXPECT_EQ(Read(outside / "keep"), "precious");
}

// The listing covers links and FIFOs as well as files and directories, but it does not descend:
// "inner" is not among the names. Without a callback it just counts, here 4. A missing directory
// and a callback that returns false both give -1.
TEST_F(FsysTest, ListCallsBackForEveryEntry) {
    TempDir dir;
    Write(dir / "file", "x");
    FILE_MkDir((dir / "dir/inner").c_str());
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"file", "dir", "link", "fifo"}));
    EXPECT_EQ(FILE_List((dir / "none").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(FILE_List(dir.path.c_str(), [](const char*, const char*, void*) { return false; }, nullptr), -1);
    EXPECT_EQ(FILE_List(dir.path.c_str(), nullptr, nullptr), 4);
}

TEST_F(FsysTest, TempNamesAreLettersAndUniqueNamesAreAbsent) {
    char name[9];
    FILE_TempName(name, 8);
    EXPECT_EQ(std::strlen(name), 8u);
    for (char c : std::string(name)) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;
    TempDir dir;
    std::string buf = dir.path + "/XXXXXXXX";
    // The two numbers are the offset of the part to fill in and its length. The offset is one past
    // the directory's length, so the slash stays and the eight X characters are replaced.
    EXPECT_TRUE(FILE_MakeUnique(buf.data(), int(dir.path.size()) + 1, 8));
    EXPECT_TRUE(FILE_NonExist(buf.c_str()));
}

TEST_F(FsysTest, MakeUniqueGivesUpWhenThePathCannotBeExamined) {
    // A component longer than a name may be: stat fails with ENAMETOOLONG
    // every time; drawing again cannot help.
    std::string buf = "/tmp/" + std::string(300, 'n') + "/XXXXXXXX";
    // The offset size - 8 is where the X characters begin. The 300-character directory before them
    // makes the lookup fail for each name drawn, so the function has to return instead of trying
    // on.
    EXPECT_FALSE(FILE_MakeUnique(buf.data(), int(buf.size()) - 8, 8));
}

// The second save goes over an existing file, and the listing afterwards must show the final name
// alone. An empty or null path is refused before anything is written. The const_cast only
// satisfies the void* context, because WriteText does not modify it.
TEST_F(FsysTest, SaveCreatesAndReplacesLeavingNoTemporaries) {
    TempDir dir;
    const std::string path = dir / "sub/prefs.txt";  // the directory is created
    EXPECT_TRUE(FILE_Save(path.c_str(), WriteText, const_cast<char*>("first"), nullptr));
    EXPECT_EQ(Read(path), "first");
    EXPECT_TRUE(FILE_Save2(path.c_str(), WriteText, const_cast<char*>("second"), 0, nullptr));
    EXPECT_EQ(Read(path), "second");
    EXPECT_EQ(Entries(dir / "sub"), (std::set<std::string>{"prefs.txt"}));
    EXPECT_FALSE(FILE_Save2("", WriteText, nullptr, 1, nullptr));
    EXPECT_FALSE(FILE_Save2(nullptr, WriteText, nullptr, 1, nullptr));
}

TEST_F(FsysTest, SaveInCurrentDirectory) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The name has no directory part, for which FILE_DirName yields an empty string. The save must
    // then place its temporary file in the current directory.
    EXPECT_TRUE(FILE_Save("here.txt", WriteText, const_cast<char*>("local"), nullptr));
    EXPECT_EQ(Read("here.txt"), "local");
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(old), 0);
}

// One way for a save to fail: either a set of back-end switches or a callback that refuses, chosen
// by refuse.
struct Fault {
    const char* name;
    Faults faults;
    bool refuse;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class SaveFault : public FsysTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(SaveFault, LeavesTheOldFileIntactAndNoTemporary) {
    TempDir dir;
    const std::string path = dir / "device.prefs";
    Write(path, "old content that must survive");
    faults = GetParam().faults;
    // Being larger than the buffer, part of the text can reach the temporary file before the flush
    // or close fails. The old file must not be touched by then.
    const std::string big(100000, 'n');  // larger than stdio's buffer
    EXPECT_FALSE(FILE_Save2(path.c_str(), GetParam().refuse ? Refuse : WriteText,
                            const_cast<char*>(big.c_str()), 1, &FaultIO));
    // Two checks belong together: the old content is unchanged, and the listing shows no temporary
    // file left beside it.
    EXPECT_EQ(Read(path), "old content that must survive");
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"device.prefs"}));
    // Without the fault the same save goes through.
    faults = Faults();
    // The same call to the same path must now succeed, which shows that the failed attempt left
    // nothing behind that gets in the way.
    EXPECT_TRUE(FILE_Save2(path.c_str(), WriteText, const_cast<char*>(big.c_str()), 1, &FaultIO));
    EXPECT_EQ(Read(path), big);
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"device.prefs"}));
}

// WriterFails accepts 10 bytes, which the 100000-byte text exceeds at once. The -1 in the last two
// switches the write fault off, so those saves get as far as the flush or the close.
INSTANTIATE_TEST_SUITE_P(Injected, SaveFault,
                         ::testing::Values(Fault{"CallbackRefuses", Faults(), true},
                                           Fault{"WriterFails", Faults{10, false, false}, false},
                                           Fault{"FlushFails", Faults{-1, true, false}, false},
                                           Fault{"CloseFails", Faults{-1, false, true}, false}),
                         test_names::ByName());

// The new text can be written to a temporary file, but a regular file cannot be renamed over a
// directory. The failure therefore comes at the last step, when there is already a temporary file
// to remove.
TEST_F(FsysTest, SaveOverADirectoryFailsAndCleansUp) {
    TempDir dir;
    FILE_MkDir((dir / "taken/inner").c_str());
    EXPECT_FALSE(FILE_Save((dir / "taken").c_str(), WriteText, const_cast<char*>("x"), nullptr));
    EXPECT_TRUE(FILE_IsDir((dir / "taken/inner").c_str()));
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"taken"}));
}

// With mode 0 no name inside the directory can be looked up, so a search for an unused temporary
// name would fail the same way each time. The save must give up instead of drawing names without
// end.
TEST_F(FsysTest, SaveIntoAnUnsearchableDirectoryFailsQuickly) {
    TempDir dir;
    const std::string locked = dir / "locked";
    ASSERT_TRUE(FILE_MkDir(locked.c_str()));
    const std::string path = locked + "/prefs";
    Write(path, "old");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Root searches any directory; the save runs as an unprivileged user then.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first: once the user id is dropped, the process may no longer change
        // its group. Exit code 3 keeps a failed switch apart from a wrong result of the save.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        bool saved = FILE_Save(path.c_str(), WriteText, const_cast<char*>("new"), nullptr);
        // The code is 0 when the save was refused, as expected. _exit skips destructors, so the
        // child does not delete the temporary directory that the parent still uses.
        _exit(saved ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Access is restored before the checks, which have to read the file and list the directory,
    // and before TempDir removes it.
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(Entries(locked), (std::set<std::string>{"prefs"}));
}

// ---- What a save keeps: permissions, owner, links -------------------------------------

namespace {

// lstat describes a link itself, not its target. The mask drops the file-type bits and keeps the
// permissions with setuid, setgid and sticky. If the call fails, the zeroed structure gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct ModeCase {
    const char* name;
    mode_t mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SaveKeepsMode : public FsysTest, public ::testing::WithParamInterface<ModeCase> {};

}  // namespace

// A replacement is a new file, so the mode has to be carried over from the old one. With 0400 the
// save must still succeed: renaming over a file needs write permission for the directory, not for
// the file.
TEST_P(SaveKeepsMode, OfTheFileItReplaces) {
    TempDir dir;
    const std::string path = dir / "prefs";
    Write(path, "old");
    ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
    ASSERT_TRUE(FILE_Save(path.c_str(), WriteText, const_cast<char*>("new"), nullptr));
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(ModeOf(path), GetParam().mode);
    // The fault-injecting back-end reaches the file through its descriptor too.
    ASSERT_TRUE(FILE_Save(path.c_str(), WriteText, const_cast<char*>("newer"), &FaultIO));
    EXPECT_EQ(ModeOf(path), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, SaveKeepsMode,
                         ::testing::Values(ModeCase{"OwnerOnly", 0600}, ModeCase{"GroupReads", 0640},
                                           ModeCase{"ReadOnly", 0400}, ModeCase{"Executable", 0755}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Run as root, a newly created file would belong to root. Finding user and group 65534 afterwards
// shows that the save handed the new file over to the old owner, with mode 0640 still in place.
TEST_F(FsysTest, SaveKeepsOwnerAndGroupWherePermitted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    const std::string path = dir / "prefs";
    Write(path, "old");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(FILE_Save(path.c_str(), WriteText, const_cast<char*>("new"), nullptr));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// No old file exists here, so the mode comes from the call and the process's umask. Under 022 a
// requested 0600 stays as it is, and FILE_Save2, which takes no mode, ends at 0644. Under 077 a
// requested 0640 loses its group bit and becomes 0600.
TEST_F(FsysTest, SaveCreatesANewFileWithNoMoreThanTheModeAsked) {
    TempDir dir;
    const mode_t mask = umask(022);
    const std::string secret = dir / "secret";
    EXPECT_TRUE(FILE_Save3(secret.c_str(), WriteText, const_cast<char*>("addresses"), 1, nullptr, 0600));
    EXPECT_EQ(ModeOf(secret), 0600u);
    const std::string plain = dir / "plain";
    EXPECT_TRUE(FILE_Save2(plain.c_str(), WriteText, const_cast<char*>("x"), 1, nullptr));
    EXPECT_EQ(ModeOf(plain), 0644u);
    umask(077);
    const std::string masked = dir / "masked";
    EXPECT_TRUE(FILE_Save3(masked.c_str(), WriteText, const_cast<char*>("x"), 1, nullptr, 0640));
    EXPECT_EQ(ModeOf(masked), 0600u);
    // The umask is process-wide, so the value saved at the start is put back.
    umask(mask);
}

TEST_F(FsysTest, SaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
    TempDir dir, store;
    const std::string real = store / "prefs.real";
    Write(real, "old");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    // A relative link to a link to the file, as dot-file managers make them.
    ASSERT_EQ(symlink(real.c_str(), (store / "current").c_str()), 0);
    const std::string link = dir / "prefs";
    // A relative link is resolved from the directory that holds it. Both temporary directories lie
    // in /tmp, so "../", the other directory's name and "/current" lead from one to the other.
    ASSERT_EQ(symlink((std::string("../") + FILE_FilePart(store.path.c_str()) + "/current").c_str(), link.c_str()), 0);
    ASSERT_TRUE(FILE_Save(link.c_str(), WriteText, const_cast<char*>("new"), nullptr));
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((store / "current").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Read(real), "new");
    EXPECT_EQ(ModeOf(real), 0600u);
    // Both directories are listed because a temporary file could have been left beside the link or
    // beside the real file.
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"prefs"}));
    EXPECT_EQ(Entries(store.path), (std::set<std::string>{"prefs.real", "current"}));
}

// Two kinds of link without an end: one points below a directory that does not exist, and two
// point at each other. The save must fail for both and name the path the caller gave, not the one
// it was following.
TEST_F(FsysTest, SaveThroughABrokenLinkFailsWithAMessageAndChangesNothing) {
    TempDir dir;
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "missing/file").c_str(), dangling.c_str()), 0);
    const std::string loop = dir / "loop";
    ASSERT_EQ(symlink((dir / "loop2").c_str(), loop.c_str()), 0);
    ASSERT_EQ(symlink(loop.c_str(), (dir / "loop2").c_str()), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(FILE_Save(dangling.c_str(), WriteText, const_cast<char*>("new"), nullptr));
    EXPECT_FALSE(FILE_Save(loop.c_str(), WriteText, const_cast<char*>("new"), nullptr));
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("Cannot save " + dangling + ": the symbolic link leads to a missing file"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("Cannot save " + loop + ": the symbolic links form a loop"), std::string::npos)
        << messages;
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"dangling", "loop", "loop2"}));
    // A save creates missing directories on a direct path, as the "sub" case above shows, but it
    // must not do so for a directory that only a link mentions.
    EXPECT_FALSE(FILE_Exist((dir / "missing").c_str()));
}

// Run in a child that never started the library: the save used to call
// through the shared generator's empty slot.
TEST(FsysWithoutInit, SaveFailsCleanlyBeforeTheLibraryStarts) {
    TempDir dir;
    const std::string path = dir / "prefs";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the parent's state. If a generator exists, the library is running and
        // the test has no meaning, so code 2 makes it fail visibly.
        if (RANDOM_GetRandom()) _exit(2);  // started after all: nothing to show
        char name[16] = "unchanged";
        // The order matters: the save is tried first, then the name function on its own. A refusal
        // must also leave the caller's buffer as it was.
        const bool refused = !FILE_Save(path.c_str(), WriteText, const_cast<char*>("x"), nullptr) &&
                             !FILE_TempName(name, 8) && std::strcmp(name, "unchanged") == 0;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A crash in the child ends it by a signal, so it shows up here as a failed assertion with the
    // signal's number instead of taking the test program down.
    ASSERT_TRUE(WIFEXITED(status)) << "the save crashed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(FILE_Exist(path.c_str()));
    EXPECT_EQ(Entries(dir.path), std::set<std::string>{});
}

// ---- Loaders of outside files: regular files only, bounded ----------------------------

namespace {

// Runs fn in a child bounded by an alarm: a loader that waits for ever shows
// as a child killed by SIGALRM instead of a hung test.
struct Outcome {
    bool finished;
    bool result;
};

template <typename Fn>
Outcome InChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        // The function's answer becomes the exit code, with 1 for true, and the parent turns it
        // back into a bool. Other memory changes stay in the child, so fn cannot pass anything
        // else back.
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    // A failed fork is also reported as not finished, so a test that expects a refusal cannot pass
    // without the loader having run.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {false, false};
    return {true, WEXITSTATUS(status) == 1};
}

enum class Loader { OpenRegular, LoadRegular, PropLoad, XmlParseFile };

// Brings four entry points with different result types down to one question: was the path
// accepted? Each case releases what it opened. FILE_Close is also reached with a null pointer,
// when the open was refused.
bool RunLoader(Loader loader, const char* path) {
    switch (loader) {
    case Loader::OpenRegular: {
        File* f = FILE_OpenRegular(path);
        FILE_Close(f);
        return f != nullptr;
    }
    case Loader::LoadRegular: {
        File* f = FILE_LoadRegular(path, 1 << 20);
        FILE_Close(f);
        return f != nullptr;
    }
    case Loader::PropLoad: {
        Prop* p = PROP_Create();
        const bool ok = PROP_Load(p, path, nullptr);
        PROP_Delete(p);
        return ok;
    }
    case Loader::XmlParseFile: {
        // The zeroed structure sets no callbacks, so the parse result alone decides.
        XMLCallbacks callbacks{};
        return XML_ParseFile(path, &callbacks, nullptr);
    }
    }
    return false;
}

struct LoaderCase {
    const char* name;
    Loader loader;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderRefuses : public FsysTest, public ::testing::WithParamInterface<LoaderCase> {};

}  // namespace

TEST_P(LoaderRefuses, WhatIsNotARegularFileAtOnce) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = dir / "file.xml";
    Write(file, "<props><p k='a' v='1'/></props>\n");
    const Loader loader = GetParam().loader;
    // The refusals are expected, so their messages are switched off. The children inherit the mask
    // because it is set before they are forked.
    PRINT_SetMask(0);
    // Three different hazards: opening a FIFO without a writer normally blocks, /dev/zero never
    // comes to an end, and a directory can be opened for reading but not read.
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path}) {
        const Outcome o = InChild([&] { return RunLoader(loader, path.c_str()); });
        EXPECT_TRUE(o.finished) << path << " kept the loader waiting";
        EXPECT_FALSE(o.result) << path;
    }
    // A FIFO with a writer is refused all the same: it is never read.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "a=1\n", 4), 4);
    const Outcome o = InChild([&] { return RunLoader(loader, fifo.c_str()); });
    EXPECT_TRUE(o.finished) << "a FIFO with a writer kept the loader waiting";
    EXPECT_FALSE(o.result);
    close(writer);
    PRINT_SetMask(PRINT_MASK_DEFAULT);
    // The counterpart to the refusals: an ordinary file passes through the same loaders, so they
    // do not simply reject everything. It runs in this process, since no waiting is expected.
    EXPECT_TRUE(RunLoader(loader, file.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Loaders, LoaderRefuses,
                         ::testing::Values(LoaderCase{"OpenRegular", Loader::OpenRegular},
                                           LoaderCase{"LoadRegular", Loader::LoadRegular},
                                           LoaderCase{"PropLoad", Loader::PropLoad},
                                           LoaderCase{"XmlParseFile", Loader::XmlParseFile}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// The limit is inclusive: ten bytes are refused at 9 and accepted at 10. A refusal gives null with
// errno set to EFBIG, so a caller can tell an oversized file from a missing one.
TEST_F(FsysTest, LoadRegularReadsNoMoreThanItsLimitWhateverTheFileClaims) {
    TempDir dir;
    const std::string path = dir / "ten";
    Write(path, "0123456789");
    PRINT_SetMask(0);
    // Cleared first, so that the value checked next cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(FILE_LoadRegular(path.c_str(), 9), nullptr);
    EXPECT_EQ(errno, EFBIG);
    File* f = FILE_LoadRegular(path.c_str(), 10);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(FILE_Name(f), path.c_str());
    char text[16] = {};
    // The request is for 16 bytes, but the stream holds 10 and returns that count. The zeroed
    // buffer supplies the terminator for the comparison below.
    EXPECT_EQ(FILE_Read(f, text, sizeof text), 10);
    EXPECT_STREQ(text, "0123456789");
    FILE_Close(f);
    // Files of /proc claim a size of 0 and are read to their end, bounded.
    EXPECT_EQ(FILE_LoadRegular("/proc/self/maps", 100), nullptr);
    EXPECT_EQ(errno, EFBIG);
    // The same file with room for 16 MiB. More than 100 bytes must arrive, which shows that the
    // claimed size of 0 was not taken as the length.
    f = FILE_LoadRegular("/proc/self/maps", 1 << 24);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(FILE_MemSize(f), 100);
    FILE_Close(f);
    // An empty file is an empty stream.
    Write(dir / "empty", "");
    // Even a limit of 0 accepts an empty file. The result is a real stream whose first read gives
    // 0, not the null that stands for failure.
    f = FILE_LoadRegular((dir / "empty").c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FILE_Read(f, text, 1), 0);
    FILE_Close(f);
    PRINT_SetMask(PRINT_MASK_DEFAULT);
}

TEST_F(FsysTest, PropLoadRefusesAFileAboveItsLimit) {
    TempDir dir;
    const std::string path = dir / "big.prefs";
    std::string text = "key = value\n";
    // The filler continues after the first line as one long run of '#', so the file has a single
    // setting and is exactly one byte over the limit.
    text.resize(size_t(PROP_FILE_MAX) + 1, '#');
    Write(path, text);
    Prop* p = PROP_Create();
    PRINT_SetMask(0);
    EXPECT_FALSE(PROP_Load(p, path.c_str(), nullptr));
    // Refusal comes before any setting is stored, although the valid key stands at the very start
    // of the file.
    EXPECT_EQ(PROP_Size(p), 0);
    // One byte less brings the file to exactly the limit, which is allowed. The same object that
    // was refused before now loads the key.
    text.resize(size_t(PROP_FILE_MAX));
    Write(path, text);
    EXPECT_TRUE(PROP_Load(p, path.c_str(), nullptr));
    EXPECT_STREQ(PROP_Get(p, "key"), "value");
    PRINT_SetMask(PRINT_MASK_DEFAULT);
    PROP_Delete(p);
}
