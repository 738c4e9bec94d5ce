// Directory iterator of the file-system functions (FILE_ListDir): entries
// but "." and "..", each with its type; removing through the iterator
// deletes the entry, a directory with its content, a link without its target.
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "tobra/s_file.h"
#include "tobra/s_itr.h"
#include "tobra/s_mem.h"

namespace {

// Walks a directory one entry ahead of the caller: FILE_ListDir opens it and loads the first
// usable entry, ListDirHasNext reports the flag ReadAhead left, and ListDirNext hands out the
// waiting entry and fetches the following one. The FileEntry returned and its strings live in the
// iterator, so the next ListDirNext overwrites them. ListDirRemove acts on the element last handed
// out, not on the one read ahead.
bool LIsDir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const char* directory, const char* name) {
    std::string path = directory;
    path += '/';
    path += name;
    return path;
}

bool IsDotOrDotDot(const char* name) {
    // Stops at the first mismatch, so it never reads past a short name. "..." is kept as a real
    // entry, because its third character is not the terminator.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

FileEntryType FromMode(mode_t mode) {
    if (S_ISREG(mode)) return FILE_ENTRY_FILE;
    if (S_ISDIR(mode)) return FILE_ENTRY_DIR;
    if (S_ISFIFO(mode)) return FILE_ENTRY_FIFO;
    if (S_ISLNK(mode)) return FILE_ENTRY_LINK;
    if (S_ISSOCK(mode)) return FILE_ENTRY_SOCKET;
    if (S_ISCHR(mode)) return FILE_ENTRY_CHAR_DEVICE;
    if (S_ISBLK(mode)) return FILE_ENTRY_BLOCK_DEVICE;
    return FILE_ENTRY_UNKNOWN;
}

// The entry's type from the directory entry, else from lstat (a symbolic
// link is reported as such, never as what it points to).
FileEntryType EntryType(const char* directory, const dirent* e) {
    // Some file systems leave d_type at DT_UNKNOWN; such entries cost an extra lstat below.
    switch (e->d_type) {
        case DT_FIFO: return FILE_ENTRY_FIFO;
        case DT_CHR: return FILE_ENTRY_CHAR_DEVICE;
        case DT_DIR: return FILE_ENTRY_DIR;
        case DT_BLK: return FILE_ENTRY_BLOCK_DEVICE;
        case DT_REG: return FILE_ENTRY_FILE;
        case DT_LNK: return FILE_ENTRY_LINK;
        case DT_SOCK: return FILE_ENTRY_SOCKET;
        default: break;
    }
    struct stat st;
    // An entry that vanished since readdir is still listed, with an unknown type.
    if (lstat(Join(directory, e->d_name).c_str(), &st) != 0) return FILE_ENTRY_UNKNOWN;
    return FromMode(st.st_mode);
}

}  // namespace

namespace {

struct ListDirIterator {
    Iterator base;
    FileEntry element;   // handed out by next
    StrBuf directory;
    StrBuf name;         // name of the element handed out
    bool hasNext;
    DIR* dir;
    // Points into storage of dir: the next readdir may overwrite it and closedir ends it.
    dirent* current;     // read-ahead entry
};

void ReadAhead(ListDirIterator* it) {
    // Cleared first, because readdir returns null at the end and on an error alike; either one
    // then ends the iteration.
    it->current = nullptr;
    while (dirent* e = readdir(it->dir)) {
        if (IsDotOrDotDot(e->d_name)) continue;
        it->current = e;
        break;
    }
    it->hasNext = it->current != nullptr;
}

bool ListDirHasNext(Iterator* base) { return reinterpret_cast<ListDirIterator*>(base)->hasNext; }

void* ListDirNext(Iterator* base) {
    auto* it = reinterpret_cast<ListDirIterator*>(base);
    if (!it->hasNext) return nullptr;
    // The name must be copied before ReadAhead, whose readdir may reuse the memory behind d_name.
    // If the copy fails, the entry stays waiting and hasNext stays true.
    if (!STRBUF_Copy(&it->name, it->current->d_name)) return nullptr;
    it->element.directory = STRBUF_GetString(&it->directory);
    it->element.name = STRBUF_GetString(&it->name);
    it->element.type = EntryType(it->element.directory, it->current);
    ReadAhead(it);
    return &it->element;
}

bool ListDirRemove(Iterator* base) {
    auto* it = reinterpret_cast<ListDirIterator*>(base);
    std::string path = Join(STRBUF_GetString(&it->directory), STRBUF_GetString(&it->name));
    const FileEntryType type = it->element.type;
    // An unknown type is looked up again here, since a directory needs FILE_RmDir and unlink would
    // not do.
    if (type == FILE_ENTRY_DIR || (type == FILE_ENTRY_UNKNOWN && LIsDir(path.c_str())))
        return FILE_RmDir(path.c_str(), true);
    return FILE_Delete(path.c_str());
}

void ListDirFree(Iterator* base) {
    auto* it = reinterpret_cast<ListDirIterator*>(base);
    if (it->dir) closedir(it->dir);
    STRBUF_Destroy(&it->directory);
    STRBUF_Destroy(&it->name);
    MEM_Free(it);
}

const ItrType listDirIterator = {"ListDir", ListDirHasNext, ListDirNext, ListDirRemove, nullptr, ListDirFree};

}  // namespace

Iterator* FILE_ListDir(const char* directory) {
    const char* dir = directory && directory[0] ? directory : ".";
    auto* it = static_cast<ListDirIterator*>(MEM_Alloc0(sizeof(ListDirIterator)));
    if (!it) return nullptr;
    ITR_Init(&it->base, &listDirIterator);
    STRBUF_Init(&it->directory);
    STRBUF_Init(&it->name);
    it->dir = opendir(dir);
    // Both string buffers are initialised before this point, so ListDirFree can clean up after
    // either failure; it skips closedir when opendir gave null.
    if (!it->dir || !STRBUF_Copy(&it->directory, dir)) {
        ListDirFree(&it->base);
        return nullptr;
    }
    ReadAhead(it);
    return &it->base;
}
