// The directory iterator: entries with their types, and removal through
// the iterator that never follows a link out of the tree.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tobra/s_file.h"
#include "tobra/s_itr.h"
#include "tobra/s_lib.h"

namespace {

// Builds a real directory tree under /tmp, walks it with FILE_ListDir and removes every entry but
// one through the iterator. It then compares the types reported during the walk, and the names
// left on disk, with what is expected. A second temporary directory serves as the target of a
// link, to show that removal stays inside the listed tree.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/tobra_listdir_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { FILE_RmDir(path.c_str(), true); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    // Reads the names with FILE_List, so the result does not rest on the iterator under test.
    FILE_List(
        dir.c_str(),
        [](const char*, const char* name, void* ctx) {
            static_cast<std::set<std::string>*>(ctx)->insert(name);
            return true;
        },
        &names);
    return names;
}

class ListDirTest : public ::testing::Test {
protected:
    void SetUp() override { TOBRA_InitModules(); }
    void TearDown() override { TOBRA_Shutdown(); }
};

}  // namespace

TEST_F(ListDirTest, ReportsTypesAndRemovesThroughTheIterator) {
    // Both are destroyed at the end of the test body, before TearDown, so their recursive cleanup
    // still runs with the modules started.
    TempDir dir, outside;
    Write(outside / "keep", "precious");
    Write(dir / "file", "x");
    // Creates both levels in one call, since "dir" does not exist yet.
    FILE_MkDir((dir / "dir/inner").c_str());
    Write(dir / "dir/inner/deep", "y");
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (dir / "outlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    Iterator* it = FILE_ListDir(dir.path.c_str());
    ASSERT_NE(it, nullptr);
    std::set<std::pair<std::string, int>> seen;
    while (ITR_HasNext(it)) {
        auto* e = static_cast<FileEntry*>(ITR_Next(it));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->directory), dir.path);
        // Copies the name before the entry is removed; the set makes the listing order irrelevant.
        seen.insert({e->name, e->type});
        // Removing through the iterator deletes the entry, a directory with
        // its content, a link without what it points to.
        if (std::string(e->name) != "file") {
            EXPECT_TRUE(ITR_Remove(it));
        }
    }
    ITR_Delete(it);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, int>>{{"file", FILE_ENTRY_FILE},
                                                           {"dir", FILE_ENTRY_DIR},
                                                           {"link", FILE_ENTRY_LINK},
                                                           {"outlink", FILE_ENTRY_LINK},
                                                           {"fifo", FILE_ENTRY_FIFO}}));
    EXPECT_EQ(Entries(dir.path), (std::set<std::string>{"file"}));
    EXPECT_EQ(FILE_ListDir((dir / "none").c_str()), nullptr);
    // Following "outlink" during removal would have deleted "keep".
    EXPECT_EQ(Entries(outside.path), (std::set<std::string>{"keep"}));
}
