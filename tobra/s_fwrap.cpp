// Word-wrap filter (WrapIO): indents and breaks text on its way to a target
// stream, never splitting a word; the XML writer and the preference files
// write through it.
#include <cctype>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

// State bits.
constexpr uint32_t kDisabled = 1;
constexpr uint32_t kJustBroke = 2;
constexpr uint32_t kLineStart = 4;
constexpr uint32_t kInWord = 8;

struct WrapFile {
    File file;
    File* target;
    int32_t width;
    int32_t level;
    int32_t step;
    int32_t column;
    uint32_t state;
};

WrapFile* Own(File* f) { return f && f->io == &WrapIO ? reinterpret_cast<WrapFile*>(f) : nullptr; }

bool IsBlank(uint8_t c) { return std::isspace(c) != 0; }
bool IsLineEnd(uint8_t c) { return c == '\n' || c == '\r'; }

// Writes to the target and keeps the call's count; false on a failed or
// short write.
class Out {
public:
    explicit Out(File* target) : target_(target) {}
    bool Put(const uint8_t* bytes, int32_t n) {
        if (n <= 0) return true;
        int32_t w = FILE_Write(target_, bytes, n);
        if (w > 0) written_ += w;
        return w == n;
    }
    bool Byte(uint8_t c) { return Put(&c, 1); }
    int32_t written() const { return written_; }

private:
    File* target_;
    int32_t written_ = 0;
};

void TrackOnly(WrapFile* w, const uint8_t* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (IsLineEnd(c)) {
            w->column = 0;
            w->state = (w->state | kLineStart) & ~kInWord;
        } else {
            w->column++;
            if (IsBlank(c))
                w->state &= ~kInWord;
            else
                w->state = (w->state | kInWord) & ~(kLineStart | kJustBroke);
        }
    }
}

int32_t WrapWrite(File* f, const void* data, int32_t n) {
    WrapFile* w = Own(f);
    if (!w || !w->target) return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (w->width < 1 || n == 0) return FILE_Write(w->target, bytes, n);
    if (w->state & kDisabled) {
        int32_t rc = FILE_Write(w->target, bytes, n);
        TrackOnly(w, bytes, rc > 0 ? rc : 0);
        return rc;
    }

    Out out(w->target);
    bool failed = false;
    int32_t pending = 0;      // first byte not yet written or dropped
    int32_t breakPoint = -1;  // last byte of the latest word of this call followed by white space
    // A word that starts this call after white space may only run past the
    // width on a line that this call began at column 0; a restart on a fresh
    // line counts as such a call.
    bool startedAtColumn0 = w->column == 0;
    const bool firstIsBlank = IsBlank(bytes[0]);

    auto newLine = [&]() {
        if (!out.Byte('\n')) failed = true;
        w->column = 0;
        w->state = (w->state | kLineStart | kJustBroke) & ~kInWord;
        breakPoint = -1;
    };

    for (int32_t i = 0; i < n && !failed;) {
        const uint8_t c = bytes[i];
        if (IsLineEnd(c)) {
            if (w->state & kJustBroke) {
                // The line end right after an automatic break is swallowed.
                w->state &= ~kJustBroke;
                ++i;
                continue;
            }
            // On an empty line, pending leading white space (and a swallowed
            // line end) is dropped; only the line end itself is written.
            if (w->state & kLineStart) pending = i;
            if (!out.Put(bytes + pending, i + 1 - pending)) failed = true;
            pending = i + 1;
            w->column = 0;
            w->state = (w->state | kLineStart) & ~kInWord;
            breakPoint = -1;
            ++i;
            continue;
        }
        if (w->column < w->width) {
            if (!IsBlank(c)) {
                if (w->state & kLineStart) {
                    const int32_t blanks = w->level * w->step;
                    for (int32_t k = 0; k < blanks && !failed; ++k) {
                        if (!out.Byte(' ')) {
                            failed = true;
                            break;
                        }
                        ++w->column;
                    }
                    if (failed) break;
                    w->state &= ~(kLineStart | kJustBroke);
                    pending = i;
                }
                w->state |= kInWord;
            } else {
                if (w->state & kLineStart) {
                    ++i;  // dropped with the pending range, not counted
                    continue;
                }
                if (w->state & kInWord) {
                    w->state &= ~kInWord;
                    if (i > pending) breakPoint = i - 1;
                }
            }
            w->column++;
            ++i;
            continue;
        }
        // The line is full.
        if (breakPoint >= 0) {
            const int32_t resume = breakPoint + 1;
            if (!out.Put(bytes + pending, resume - pending)) {
                failed = true;
                break;
            }
            pending = resume;
            newLine();
            i = resume;
        } else if (!IsBlank(c) && (startedAtColumn0 || !firstIsBlank)) {
            w->state |= kInWord;  // a word is never split
            w->column++;
            ++i;
        } else if (IsBlank(c) && (w->state & kInWord)) {
            if (!out.Put(bytes + pending, i - pending)) {
                failed = true;
                break;
            }
            pending = i;
            newLine();
        } else {
            newLine();
            i = pending;
            startedAtColumn0 = true;
        }
    }
    if (!failed && !(w->state & kLineStart) && pending < n) {
        if (!out.Put(bytes + pending, n - pending)) failed = true;
    }
    if (failed) return out.written() > 0 ? out.written() : -1;
    return n;
}

int32_t WrapRead(File* f, void* buffer, int32_t count) {
    WrapFile* w = Own(f);
    return w && w->target ? FILE_Read(w->target, buffer, count) : -1;
}

bool WrapReopen(File* f, const char* name, const char* mode) {
    WrapFile* w = Own(f);
    if (!w || !w->target) return false;
    w->column = 0;
    return FILE_Reopen(w->target, name, mode);
}

bool WrapFlush(File* f) {
    WrapFile* w = Own(f);
    if (!w) return true;
    return w->target && FILE_Flush(w->target);
}

bool WrapEof(File* f) {
    WrapFile* w = Own(f);
    return !w || !w->target || FILE_Eof(w->target);
}

File* WrapTarget(File* f) {
    WrapFile* w = Own(f);
    return w ? w->target : nullptr;
}

void WrapDetach(File* f) {
    if (WrapFile* w = Own(f)) w->target = nullptr;
}

bool WrapClose(File* f) {
    WrapFile* w = Own(f);
    return !w || !w->target || FILE_Finish(w->target);
}

void WrapFree(File* f) {
    WrapFile* w = Own(f);
    if (!w) return;
    if (w->target) FILE_Close(w->target);
    MEM_Free(w);
}

}  // namespace

const FileIO WrapIO = {
    nullptr, WrapReopen, nullptr,    WrapRead,   WrapWrite, nullptr,  WrapFlush,
    WrapEof, nullptr,    WrapTarget, WrapDetach, WrapClose, WrapFree, 0,
};

File* FILE_Wrap(File* target, int32_t indentStep, int32_t width) {
    auto* w = static_cast<WrapFile*>(MEM_Alloc0(sizeof(WrapFile)));
    if (!w) return nullptr;
    if (!FILE_Init(&w->file, nullptr, true, &WrapIO)) {
        FILE_Destroy(&w->file);
        MEM_Free(w);
        return nullptr;
    }
    w->target = target;
    w->width = width;
    w->step = indentStep;
    w->level = 0;
    w->column = 0;
    w->state = kLineStart;
    return &w->file;
}

bool FILE_IsWrap(File* f) { return Own(f) != nullptr; }

int32_t WRAP_GetIndent(File* f) {
    WrapFile* w = Own(f);
    return w ? w->level : -1;
}

bool WRAP_SetIndent(File* f, int32_t level) {
    WrapFile* w = Own(f);
    if (!w) return false;
    w->level = level < 0 ? 0 : level;
    return true;
}

bool WRAP_Indent(File* f, int32_t steps) {
    WrapFile* w = Own(f);
    if (!w) return false;
    int64_t level = int64_t(w->level) + steps;
    w->level = level < 0 ? 0 : level > INT32_MAX ? INT32_MAX : int32_t(level);
    return true;
}

bool WRAP_IsEnabled(File* f) {
    WrapFile* w = Own(f);
    return w && !(w->state & kDisabled);
}

bool WRAP_Enable(File* f, bool on) {
    WrapFile* w = Own(f);
    if (!w) return false;
    if (on)
        w->state &= ~kDisabled;
    else
        w->state |= kDisabled;
    return true;
}
