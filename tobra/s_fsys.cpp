// File-system functions of the streams module: path parts, temporary
// names, directory creation, removal and listing, path questions, and the
// safe save that replaces a file only once its new content is on disk
// (the directory iterator is in s_flistdir.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tobra/s_buf.h"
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
    Random* r = RANDOM_GetRandom();
    if (!buffer || !r) return nullptr;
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
        if (!FILE_TempName(buffer + offset, n)) return false;
        struct stat st;
        if (stat(buffer, &st) == 0) continue;
        // Absent: unique. Any other failure (no search permission, a name
        // too long, a loop of links) will not go away by drawing again.
        return errno == ENOENT || errno == ENOTDIR;
    }
    return false;
}

// ---- Safe save -------------------------------------------------------------------------

namespace {

// The file a save replaces: the path itself, or, when the path is a
// symbolic link, the file at the end of its chain of links (users keep
// configuration files as links into a folder of their own). A link that
// leads nowhere, or round in a loop, cannot be saved through.
bool SaveTarget(const char* path, std::string* target) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        *target = path;
        return true;
    }
    char* real = realpath(path, nullptr);
    if (!real) {
        const int e = errno;
        if (e == ENOENT)
            PRINT_Error("Cannot save %s: the symbolic link leads to a missing file\n", path);
        else if (e == ELOOP)
            PRINT_Error("Cannot save %s: the symbolic links form a loop\n", path);
        else
            PRINT_Error("Cannot save %s: %s\n", path, std::strerror(e));
        errno = e;
        return false;
    }
    *target = real;
    std::free(real);
    return true;
}

bool ChangeOwner(int fd, const char* path, uid_t uid, gid_t gid) {
    return (fd >= 0 ? fchown(fd, uid, gid) : chown(path, uid, gid)) == 0;
}

bool ChangeMode(int fd, const char* path, mode_t mode) {
    return (fd >= 0 ? fchmod(fd, mode) : chmod(path, mode)) == 0;
}

bool Examine(int fd, const char* path, struct stat* st) {
    return (fd >= 0 ? fstat(fd, st) : stat(path, st)) == 0;
}

// Gives the new file (still empty) the owner, group and permissions of the
// file it replaces. The owner goes first (a change of owner clears set-id
// bits); an owner or group that may not be given is left as it is, and when
// the group could not be kept its permission bits are dropped, so that no
// group gains access the old file did not give it.
void KeepOwnerAndMode(int fd, const char* temp, const struct stat& old) {
    if (!ChangeOwner(fd, temp, old.st_uid, old.st_gid)) ChangeOwner(fd, temp, uid_t(-1), old.st_gid);
    struct stat now;
    if (!Examine(fd, temp, &now)) return;
    mode_t mode = old.st_mode & 07777;
    if (now.st_gid != old.st_gid) mode &= ~mode_t(S_IRWXG | S_ISGID);
    ChangeMode(fd, temp, mode);
}

// A new file gets no permission beyond createMode (the creation mask has
// already been applied to what the stream's back-end created).
void LimitMode(int fd, const char* temp, mode_t createMode) {
    struct stat now;
    if (!Examine(fd, temp, &now)) return;
    const mode_t mode = now.st_mode & 07777 & createMode;
    if (mode != (now.st_mode & 07777)) ChangeMode(fd, temp, mode);
}

}  // namespace

bool FILE_Save(const char* path, FileSaveProc write, void* context, const FileIO* io) {
    return FILE_Save2(path, write, context, 1, io);
}

bool FILE_Save2(const char* path, FileSaveProc write, void* context, int flag, const FileIO* io) {
    return FILE_Save3(path, write, context, flag, io, 0666);
}

bool FILE_Save3(const char* path, FileSaveProc write, void* context, int, const FileIO* io, unsigned createMode) {
    if (!path || !path[0] || !write) return false;
    // Temporary names are drawn from the library's shared generator.
    if (!RANDOM_GetRandom()) return false;
    std::string target;
    if (!SaveTarget(path, &target)) return false;
    char* temp = FILE_DirName(target.c_str(), 8);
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

    // Owner and permissions are settled before any content is written.
    struct stat old;
    const int tempFd = FILE_TargetFd(stream);
    if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        KeepOwnerAndMode(tempFd, temp, old);
    else
        LimitMode(tempFd, temp, mode_t(createMode));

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

    PRINT_Verbose("Renaming %s into %s\n", temp, target.c_str());
    if (!FILE_Rename(temp, target.c_str())) {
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

// ---- Reading files from outside ---------------------------------------------------------

namespace {

// Opens a regular file for reading without ever waiting: the open does not
// block (a FIFO without writer, a device), fstat then refuses whatever is
// not a regular file, and the descriptor becomes blocking again. -1 with
// errno set on failure.
int OpenRegularFd(const char* path, struct stat* st) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        PRINT_Warning("Not reading %s: not a regular file\n", path);
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

File* FILE_OpenRegular(const char* path) {
    struct stat st;
    const int fd = OpenRegularFd(path, &st);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return nullptr;
    }
    File* f = FILE_AttachToFile(fp, path);
    if (!f) std::fclose(fp);
    return f;
}

File* FILE_LoadRegular(const char* path, int64_t maxBytes) {
    if (maxBytes < 0) maxBytes = 0;
    struct stat st;
    const int fd = OpenRegularFd(path, &st);
    if (fd < 0) return nullptr;
    auto tooLarge = [&] {
        PRINT_Warning("Not reading %s: larger than %lld bytes\n", path, static_cast<long long>(maxBytes));
        close(fd);
        errno = EFBIG;
        return nullptr;
    };
    if (int64_t(st.st_size) > maxBytes) return tooLarge();

    // The size is only a hint (files of /proc say 0, a file may grow): read
    // to the end, but never more than one byte past the limit.
    const uint64_t limit = uint64_t(maxBytes) + 1;
    uint64_t capacity = std::min<uint64_t>(uint64_t(st.st_size) + 1, limit);
    if (capacity < 4096) capacity = std::min<uint64_t>(4096, limit);
    auto* data = static_cast<uint8_t*>(MEM_Alloc(size_t(capacity)));
    uint64_t size = 0;
    while (data) {
        if (size == capacity) {
            if (capacity == limit) break;
            const uint64_t grown = std::min<uint64_t>(capacity * 2, limit);
            auto* more = static_cast<uint8_t*>(MEM_Realloc(data, size_t(grown)));
            if (!more) {
                MEM_Free(data);
                data = nullptr;
                break;
            }
            data = more;
            capacity = grown;
        }
        const ssize_t n = read(fd, data + size, size_t(capacity - size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            MEM_Free(data);
            close(fd);
            errno = e;
            return nullptr;
        }
        if (n == 0) break;
        size += uint64_t(n);
    }
    if (!data) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    if (size > uint64_t(maxBytes)) {
        MEM_Free(data);
        return tooLarge();
    }
    close(fd);
    Buffer* buffer = BUFFER_Create2(data, size_t(size));
    if (!buffer) {
        MEM_Free(data);
        errno = ENOMEM;
        return nullptr;
    }
    File* f = FILE_MemBuf(buffer, true);  // frees the buffer when it fails
    if (f && !FILE_SetName(f, path)) {
        FILE_Close(f);
        f = nullptr;
    }
    if (!f) errno = ENOMEM;
    return f;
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
