// File-system functions of the streams module: path parts, temporary
// names, directory creation, removal and listing, path questions, and the
// safe save that replaces a file only once its new content is on disk
// (the directory iterator is in s_flistdir.cpp).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_random.h"

namespace {

constexpr int kUniqueTries = 100;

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
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

const char* OrDot(const char* directory) { return directory && directory[0] ? directory : "."; }

}  // namespace

// ---- Paths -----------------------------------------------------------------------

char* FILE_DirName(const char* path, int extra) {
    if (!path) return nullptr;
    if (extra < 0) extra = 0;
    const char* slash = std::strrchr(path, '/');
    size_t n = slash ? size_t(slash - path) + 1 : 0;
    auto* dir = static_cast<char*>(MEM_Alloc(n + size_t(extra) + 1));
    if (!dir) return nullptr;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    return dir;
}

const char* FILE_FilePart(const char* path) {
    if (!path) return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool FILE_IsFileSeparator(int c) { return c == '/'; }

int32_t FILE_FindSeparator(const char* path) {
    if (!path) return -1;
    const char* slash = std::strchr(path, '/');
    return slash ? int32_t(slash - path) : -1;
}

bool FILE_IsAbs(const char* path) { return path && path[0] == '/'; }

// ---- Questions ---------------------------------------------------------------------

int64_t FILE_Size(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

bool FILE_Exist(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool FILE_NonExist(const char* path) {
    struct stat st;
    if (!path) return false;
    if (stat(path, &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

bool FILE_IsFile(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool FILE_IsDir(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FILE_CanOpen(const char* path, const char* mode) {
    if (!path || !mode) return false;
    FILE* fp = std::fopen(path, mode);
    if (!fp) return false;
    std::fclose(fp);
    return true;
}

bool IO_TermSize(int* rows, int* columns) {
    if (!isatty(STDOUT_FILENO)) return false;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    if (rows) *rows = ws.ws_row;
    if (columns) *columns = ws.ws_col;
    return true;
}

// ---- Changes -----------------------------------------------------------------------

bool FILE_Delete(const char* path) { return path && unlink(path) == 0; }

bool FILE_Rename(const char* oldPath, const char* newPath) {
    return oldPath && newPath && rename(oldPath, newPath) == 0;
}

bool FILE_CreateDir(const char* path) {
    if (!path) return false;
    if (mkdir(path, 07777) == 0) return true;
    return errno == EEXIST && FILE_IsDir(path);
}

bool FILE_MkDir(const char* path) {
    if (!path || !path[0]) return false;
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (FILE_IsDir(dir.c_str()) || FILE_CreateDir(dir.c_str())) return true;
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] != '/' || i == 0) continue;
        std::string prefix = dir.substr(0, i);
        if (!FILE_IsDir(prefix.c_str()) && !FILE_CreateDir(prefix.c_str())) break;
    }
    return FILE_IsDir(dir.c_str()) || FILE_CreateDir(dir.c_str());
}

namespace {

// Removes one entry and goes on with the next even when it could not: the
// final rmdir then reports that the tree is not gone.
bool RemoveEntry(const char* directory, const char* name, void*) {
    std::string path = Join(directory, name);
    if (LIsDir(path.c_str()))
        FILE_RmDir(path.c_str(), true);
    else
        FILE_Delete(path.c_str());
    return true;
}

}  // namespace

bool FILE_RmDir(const char* path, bool recursive) {
    if (!path || !LIsDir(path)) return false;
    if (recursive) FILE_List(path, RemoveEntry, nullptr);
    return rmdir(path) == 0;
}

// ---- Temporary names -----------------------------------------------------------------

char* FILE_TempName(char* buffer, int n) {
    if (!buffer) return nullptr;
    Random* r = RANDOM_GetRandom();
    for (int i = 0; i < n; ++i) {
        int v = RANDOM_NextInt32(r, 52);
        buffer[i] = char(v < 26 ? 'a' + v : 'A' + (v - 26));
    }
    buffer[n > 0 ? n : 0] = '\0';
    return buffer;
}

bool FILE_MakeUnique(char* buffer, int offset, int n) {
    if (!buffer || offset < 0 || n < 1) return false;
    for (int tries = 0; tries < kUniqueTries; ++tries) {
        FILE_TempName(buffer + offset, n);
        struct stat st;
        if (stat(buffer, &st) == 0) continue;
        // Absent: unique. Any other failure (no search permission, a name
        // too long, a loop of links) will not go away by drawing again.
        return errno == ENOENT || errno == ENOTDIR;
    }
    return false;
}

// ---- Safe save -------------------------------------------------------------------------

bool FILE_Save(const char* path, FileSaveProc write, void* context, const FileIO* io) {
    return FILE_Save2(path, write, context, 1, io);
}

bool FILE_Save2(const char* path, FileSaveProc write, void* context, int, const FileIO* io) {
    if (!path || !path[0] || !write) return false;
    char* temp = FILE_DirName(path, 8);
    if (!temp) return false;
    const int dirLength = int(std::strlen(temp));
    if (dirLength > 0 && !FILE_MkDir(temp)) {
        MEM_Free(temp);
        return false;
    }

    // The temporary is created exclusively: an existing file is never
    // opened, even one that appeared after the name was drawn.
    File* stream = nullptr;
    for (int tries = 0; tries < kUniqueTries && !stream; ++tries) {
        if (!FILE_MakeUnique(temp, dirLength, 8)) break;
        errno = 0;
        stream = FILE_Open(temp, "wx", io);
        if (!stream && errno != EEXIST) break;
    }
    if (!stream) {
        MEM_Free(temp);
        return false;
    }

    // The new content must be complete and on disk before it replaces the
    // old file: the callback, the stream's flush, fsync and the close all
    // have to succeed. Otherwise the temporary goes and the old file stays.
    bool ok = write(stream, path, context) && !(FILE_Flags(stream) & FILE_WRITE_ERROR);
    if (ok && stream->io && stream->io->flush) ok = FILE_Flush(stream);
    if (ok) {
        int fd = FILE_TargetFd(stream);
        if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    }
    if (!FILE_Close(stream)) ok = false;
    if (!ok) {
        FILE_Delete(temp);
        MEM_Free(temp);
        return false;
    }

    PRINT_Verbose("Renaming %s into %s\n", temp, path);
    if (!FILE_Rename(temp, path)) {
        FILE_Delete(temp);
        MEM_Free(temp);
        return false;
    }
    // Make the rename itself durable; the file is already complete.
    temp[dirLength] = '\0';
    int dirFd = open(dirLength > 0 ? temp : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    MEM_Free(temp);
    return true;
}

// ---- Listing ------------------------------------------------------------------------------

int32_t FILE_List(const char* directory, FileListProc callback, void* context) {
    const char* dir = OrDot(directory);
    DIR* d = opendir(dir);
    if (!d) return -1;
    int32_t count = 0;
    while (dirent* e = readdir(d)) {
        if (IsDotOrDotDot(e->d_name)) continue;
        if (callback && !callback(dir, e->d_name, context)) {
            closedir(d);
            return -1;
        }
        ++count;
    }
    closedir(d);
    return count;
}
