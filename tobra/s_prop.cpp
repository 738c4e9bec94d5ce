// Property sets: the ordered key/value set with its blank and comment lines,
// the property text format (reader, writer and escapes), getters and setters,
// copies, iterators, and the XML form read and written through the XML layer.
#include "tobra/s_prop.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_parse.h"
#include "tobra/s_print.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_time.h"
#include "tobra/s_xml.h"

namespace {

// Keeps a set of strings as a queue of entries in line order plus a hash table that finds the
// entries with a key; both point at the same PropEntry. Reading runs from PROP_Read through
// ReadLine, ScanField and Decode to propSet or AddLine; writing runs back through FormatEntry and
// Encode. The setters, the copies and the XML handler add their entries through the same propSet
// and AddLine. An entry must leave the table before its strings are freed, because the table uses
// the entry's own key string. A set has to go through PROP_Init or PROP_Create before it is used.
bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// NULL counts as having no line end, which lets PROP_SetComment pass the NULL that removes a
// comment.
bool HasLineEnd(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// The cast holds only while `link` stays the first member of PropEntry. A NULL link gives a NULL
// entry.
PropEntry* EntryOf(QEntry* q) { return reinterpret_cast<PropEntry*>(q); }

// Frees the memory only: the entry must already be out of the queue and the table, or not yet in
// them.
void FreeEntry(PropEntry* e) {
    if (!e) return;
    MEM_Free(e->data.key);
    MEM_Free(e->data.value);
    MEM_Free(e->data.comment);
    MEM_Free(e);
}

// A new unlinked entry holding copies of the strings; NULL when out of memory.
PropEntry* NewEntry(const char* key, const char* value, const char* comment, int64_t column, int32_t sequence) {
    // The zeroed block leaves unset strings NULL, so FreeEntry can take a half-built entry when
    // one of the copies below fails.
    auto* e = static_cast<PropEntry*>(MEM_Alloc0(sizeof(PropEntry)));
    if (!e) return nullptr;
    QUEUE_InitEntry(&e->link);
    e->data.sequence = sequence;
    e->data.commentColumn = column;
    bool ok = true;
    if (key && !(e->data.key = STRING_Dup8(key))) ok = false;
    if (value && !(e->data.value = STRING_Dup8(value))) ok = false;
    if (comment && !(e->data.comment = STRING_Dup8(comment))) ok = false;
    if (!ok) {
        FreeEntry(e);
        return nullptr;
    }
    return e;
}

// Checks both arguments for NULL, so getters built on it need no check of their own. Blank and
// comment lines are not in the table and cannot be found here.
PropEntry* Find(const Prop* prop, const char* key) {
    if (!prop || !key) return nullptr;
    return static_cast<PropEntry*>(HASH_Get(&prop->map, key));
}

// Sets a key: an existing key keeps its place and comment and only gets the
// new value; a new one goes last with the comment and column given.
PropEntry* propSet(Prop* prop, const char* key, const char* value, const char* comment, int64_t column) {
    if (!prop || !key || !value) return nullptr;
    if (PropEntry* e = Find(prop, key)) {
        // An equal value returns early without allocating. The stored value can be compared
        // directly because a key entry is created with a non-NULL value.
        if (std::strcmp(e->data.value, value) == 0) return e;
        // The copy is taken before the old value is freed. That keeps the old value when memory
        // runs out, and lets the caller pass a pointer into the very string being replaced.
        char* copy = STRING_Dup8(value);
        if (!copy) return nullptr;
        MEM_Free(e->data.value);
        e->data.value = copy;
        return e;
    }
    // The queue size before insertion is the zero-based position of the new tail: with three
    // entries present the new one gets sequence 3.
    PropEntry* e = NewEntry(key, value, comment, column, prop->list.size);
    if (!e) return nullptr;
    // The table gets the entry's own key copy, not the caller's string. Inserting here before
    // linking means a failure needs only FreeEntry, with the queue untouched.
    if (!HASH_Put(&prop->map, e->data.key, e)) {
        FreeEntry(e);
        return nullptr;
    }
    QUEUE_InsertTail(&prop->list, &e->link);
    return e;
}

// Appends a blank line (comment NULL) or a comment line.
bool AddLine(Prop* prop, const char* comment, int64_t column) {
    // Without a key the entry goes into the queue alone, so PROP_Size and the lookups do not see
    // it.
    PropEntry* e = NewEntry(nullptr, nullptr, comment, comment ? column : -1, prop->list.size);
    if (!e) return false;
    QUEUE_InsertTail(&prop->list, &e->link);
    return true;
}

void RemoveEntry(Prop* prop, PropEntry* e) {
    // The table entry goes first, while the key string it refers to still exists.
    if (e->data.key) HASH_Remove(&prop->map, e->data.key);
    QUEUE_RemoveEntry(&e->link);
    FreeEntry(e);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of n bytes at s into sb. False when out of memory.
bool Decode(StrBuf* sb, const char* s, size_t n) {
    // `i` moves inside the body, since an escape takes two bytes or more.
    for (size_t i = 0; i < n;) {
        char c = s[i++];
        if (c != '\\') {
            if (!STRBUF_AppendChar(sb, c)) return false;
            continue;
        }
        if (i == n) return STRBUF_AppendChar(sb, '\\');  // a backslash at the very end stays
        c = s[i++];
        char out = 0;
        switch (c) {
        case 'u': {
            unsigned value = 0;
            for (int k = 0; k < 4; ++k, ++i) {
                if (i >= n) return true;  // text ending within the digits ends the decoding
                int d = HexDigit(s[i]);
                if (d >= 0) value = value * 16 + unsigned(d);
            }
            out = char(value & 0xFF);
            break;
        }
        case ' ': case '=': case ':': case '#': case '!': case '\\': out = c; break;
        case 't': out = '\t'; break;
        case 'r': out = '\r'; break;
        case 'n': out = '\n'; break;
        case 'f': out = '\f'; break;
        // This `continue` belongs to the for loop, so it skips the append below: "a\qb" decodes to
        // "ab".
        default: continue;  // dropped together with its backslash
        }
        if (!STRBUF_AppendChar(sb, out)) return false;
    }
    return true;
}

// Must select exactly the bytes that Encode changes, because PROP_SaveConvert returns the text
// unconverted when this finds none. The signed comparison covers 0x00 to 0x13 and also 0x80 to
// 0xFF, which are negative as int8_t.
bool NeedsSaveEscape(unsigned char c) {
    return c == ' ' || c == '=' || c == ':' || c == '#' || c == '!' || c == '\\' || int8_t(c) <= 0x13;
}

// Appends to sb without clearing it, so FormatEntry can build a line from several pieces.
bool Encode(StrBuf* sb, const char* s) {
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        bool ok;
        switch (c) {
        case ' ': case '=': case ':': case '#': case '!': case '\\':
            ok = STRBUF_AppendChar(sb, '\\') && STRBUF_AppendChar(sb, char(c));
            break;
        case '\t': ok = STRBUF_Append(sb, "\\t"); break;
        case '\r': ok = STRBUF_Append(sb, "\\r"); break;
        case '\n': ok = STRBUF_Append(sb, "\\n"); break;
        case '\f': ok = STRBUF_Append(sb, "\\f"); break;
        default:
            if (int8_t(c) <= 0x13)
                ok = STRBUF_AppendFormat(sb, "\\u%04X", unsigned(uint16_t(int16_t(int8_t(c)))));
            else
                ok = STRBUF_AppendChar(sb, char(c));
        }
        if (!ok) return false;
    }
    return true;
}

// Scans an escaped field from `from` up to the end of the line or to the
// first unescaped byte of `stops`. A backslash always takes the next byte
// with it, so "\\" is a pair and the byte after it is not escaped. Returns
// the index where the scan stopped; `end` gets the end of the field without
// trailing white space (escaped white space is kept).
size_t ScanField(const char* line, size_t from, size_t length, const char* stops, size_t* end) {
    // `last` is one past the last byte worth keeping, so a field of nothing but white space ends
    // where it began.
    size_t last = from;
    size_t i = from;
    while (i < length) {
        const char c = line[i];
        if (c == '\\') {
            // A backslash as the last byte has no partner, so the step is one byte there and the
            // scan does not run past `length`.
            i = i + 1 < length ? i + 2 : i + 1;
            last = i;
            continue;
        }
        // The test for a NUL byte is needed because strchr also finds the terminator of `stops`
        // and would report a match.
        if (c && std::strchr(stops, c)) break;
        ++i;
        if (!IsWhite(c)) last = i;
    }
    *end = last;
    return i;
}

// Reads one line into the set. -1 out of memory, 0 a key line without
// separator (taken), 1 taken.
int ReadLine(Prop* prop, const char* line, size_t length, StrBuf* key, StrBuf* value) {
    size_t i = 0;
    while (i < length && IsWhite(line[i])) ++i;
    if (i == length) return AddLine(prop, nullptr, -1) ? 1 : -1;
    // The comment is taken raw, with no unescaping, and runs to the terminating NUL of the line. A
    // lone '#' is stored as an empty comment, which keeps it distinct from a blank line.
    if (line[i] == '#' || line[i] == '!') return AddLine(prop, line + i + 1, int64_t(i)) ? 1 : -1;

    size_t keyEnd;
    const size_t sep = ScanField(line, i, length, "=:", &keyEnd);
    STRBUF_Clear(key);
    STRBUF_Clear(value);
    if (!Decode(key, line + i, keyEnd - i)) return -1;
    // No separator was found. The key is still stored with an empty value, but the 0 makes
    // PROP_Read stop and report failure.
    if (sep == length) {
        if (STRBUF_Length(key) == 0) return 0;
        return propSet(prop, STRBUF_GetString(key), "", nullptr, -1) ? 0 : -1;
    }
    i = sep + 1;
    while (i < length && IsWhite(line[i])) ++i;
    // Nothing but white space after the separator is a valid empty value, hence 1 and not 0.
    if (i == length) return propSet(prop, STRBUF_GetString(key), "", nullptr, -1) ? 1 : -1;

    size_t valueEnd;
    const size_t hash = ScanField(line, i, length, "#!", &valueEnd);
    if (!Decode(value, line + i, valueEnd - i)) return -1;
    // Reading line[hash + 1] is within bounds because the line ends in a NUL. A '#' or '!' with
    // nothing after it yields no comment, and the column is then -1.
    const char* comment = hash < length && line[hash + 1] ? line + hash + 1 : nullptr;
    const int64_t column = comment ? int64_t(hash) : -1;
    // If the key appeared on an earlier line, propSet replaces its value but keeps the earlier
    // place and comment.
    return propSet(prop, STRBUF_GetString(key), STRBUF_GetString(value), comment, column) ? 1 : -1;
}

// One line of the text format into sb.
bool FormatEntry(StrBuf* sb, const PropData* d) {
    STRBUF_Clear(sb);
    if (d->key) {
        if (!Encode(sb, d->key) || !STRBUF_Append(sb, " = ")) return false;
        if (d->value && !(Encode(sb, d->value) && STRBUF_AppendChar(sb, ' '))) return false;
    }
    if (d->comment) {
        const int64_t length = int64_t(STRBUF_Length(sb));
        // Pads to put the '#' back in its column. "k = v " has 6 characters, so a comment column
        // of 32 pads the line to 32. If the text already reaches past the column, the '#' simply
        // follows it.
        if (d->commentColumn > length && !STRBUF_Inflate(sb, size_t(d->commentColumn), ' ')) return false;
        if (!STRBUF_AppendChar(sb, '#')) return false;
        // A space goes in only when the comment does not start with one, so a comment read as "
        // note" is written unchanged and repeated saves do not widen the gap. An empty comment
        // also gets the space.
        if (!IsWhite(d->comment[0]) && !STRBUF_AppendChar(sb, ' ')) return false;
        // A comment that came with a line end (from XML) stays on its line.
        const size_t at = STRBUF_Length(sb);
        if (!STRBUF_Append(sb, d->comment)) return false;
        for (size_t i = at; i < STRBUF_Length(sb); ++i)
            if (sb->text[i] == '\r' || sb->text[i] == '\n') sb->text[i] = ' ';
    }
    return STRBUF_AppendChar(sb, '\n');
}

// Sequences are set when an entry is added, so removals leave gaps or repeats; this restores 0, 1,
// 2 and so on in queue order, counting blank and comment lines too.
void Renumber(Prop* prop) {
    int32_t n = 0;
    for (QEntry* q = QUEUE_First(&prop->list); q; q = QUEUE_Next(q)) EntryOf(q)->data.sequence = n++;
}

bool Walk(Prop* prop, PropCB callback, void* context, bool all) {
    if (!prop || !callback) return false;
    Renumber(prop);
    for (QEntry* q = QUEUE_First(&prop->list); q;) {
        // The successor is fetched before the callback and the entry is not touched afterwards, so
        // the callback may remove the entry it was given. It must not remove the following one,
        // which `next` already points at.
        QEntry* next = QUEUE_Next(q);
        PropEntry* e = EntryOf(q);
        if ((all || e->data.key) && !callback(&e->data, context)) return false;
        q = next;
    }
    return true;
}

// ---- Iterators --------------------------------------------------------------

enum class ItrKind { Keys, Values, Data };

// `itr` must stay the first member: the iterator functions receive an Iterator pointer and cast it
// back to PropItr.
struct PropItr {
    Iterator itr;
    Prop* prop;
    PropEntry* next;     // next key entry to hand out
    PropEntry* current;  // key entry handed out last
    ItrKind kind;
};

// Starts with q itself and skips entries without a key; a NULL q gives NULL.
PropEntry* NextKeyEntry(QEntry* q) {
    for (; q; q = QUEUE_Next(q))
        if (EntryOf(q)->data.key) return EntryOf(q);
    return nullptr;
}

bool PropItrHasNext(Iterator* it) { return reinterpret_cast<PropItr*>(it)->next != nullptr; }

void* PropItrNext(Iterator* it) {
    auto* pi = reinterpret_cast<PropItr*>(it);
    PropEntry* e = pi->next;
    if (!e) return nullptr;
    pi->current = e;
    // The successor is looked up before the current entry is handed out, so PropItrRemove can free
    // that entry without breaking the walk. For the same reason the entry coming next must not be
    // removed by other means while the iterator is in use.
    pi->next = NextKeyEntry(QUEUE_Next(&e->link));
    switch (pi->kind) {
    case ItrKind::Keys: return e->data.key;
    case ItrKind::Values: return e->data.value;
    case ItrKind::Data: return &e->data;
    }
    return nullptr;
}

// Clearing `current` means a second call without a step in between returns false instead of
// freeing the entry twice. The string or data handed out last is gone after a removal.
bool PropItrRemove(Iterator* it) {
    auto* pi = reinterpret_cast<PropItr*>(it);
    if (!pi->current) return false;
    RemoveEntry(pi->prop, pi->current);
    pi->current = nullptr;
    return true;
}

void PropItrFree(Iterator* it) { MEM_Free(it); }

Iterator* MakeItr(const Prop* prop, const ItrType* type, ItrKind kind) {
    if (!prop) return nullptr;
    PropEntry* first = NextKeyEntry(QUEUE_First(&prop->list));
    // A set holding only blank and comment lines counts as empty here as well.
    if (!first) return ITR_Empty();
    auto* pi = static_cast<PropItr*>(MEM_Alloc0(sizeof(PropItr)));
    if (!pi) return nullptr;
    ITR_Init(&pi->itr, type);
    // The const is dropped so that one struct serves both groups of iterators. The Const types
    // have no remove operation, so the set is not changed through them.
    pi->prop = const_cast<Prop*>(prop);
    pi->next = first;
    pi->kind = kind;
    return &pi->itr;
}

}  // namespace

// The three changeable types and the three Const ones share their functions; they differ in name
// and in whether the remove slot is filled. What is returned depends on ItrKind, so each type has
// to be paired with the right kind in the functions below.
const ItrType propKeysIterator = {"PropKeys", PropItrHasNext, PropItrNext, PropItrRemove, nullptr, PropItrFree};
const ItrType propValuesIterator = {"PropValues", PropItrHasNext, PropItrNext, PropItrRemove, nullptr, PropItrFree};
const ItrType propDataIterator = {"PropData", PropItrHasNext, PropItrNext, PropItrRemove, nullptr, PropItrFree};
const ItrType propConstKeysIterator = {"ConstPropKeys", PropItrHasNext, PropItrNext, nullptr, nullptr, PropItrFree};
const ItrType propConstValuesIterator = {"ConstPropValues", PropItrHasNext, PropItrNext, nullptr, nullptr,
                                         PropItrFree};
const ItrType propConstDataIterator = {"ConstPropData", PropItrHasNext, PropItrNext, nullptr, nullptr, PropItrFree};

Iterator* PROP_Keys(Prop* prop) { return MakeItr(prop, &propKeysIterator, ItrKind::Keys); }
Iterator* PROP_Values(Prop* prop) { return MakeItr(prop, &propValuesIterator, ItrKind::Values); }
Iterator* PROP_Data(Prop* prop) { return MakeItr(prop, &propDataIterator, ItrKind::Data); }
Iterator* PROP_ConstKeys(const Prop* prop) { return MakeItr(prop, &propConstKeysIterator, ItrKind::Keys); }
Iterator* PROP_ConstValues(const Prop* prop) { return MakeItr(prop, &propConstValuesIterator, ItrKind::Values); }
Iterator* PROP_ConstData(const Prop* prop) { return MakeItr(prop, &propConstDataIterator, ItrKind::Data); }

// ---- Life -------------------------------------------------------------------

bool PROP_Init(Prop* prop) {
    if (!prop) return false;
    QUEUE_Init(&prop->list);
    // The table compares and hashes keys as strings and frees nothing itself, because the entries
    // are freed through the queue.
    return HASH_Init(&prop->map, 0, hashCompareStringKey, stringHashProc, hashFreeNothingProc);
}

// Leaves the Prop struct itself to its owner; PROP_Delete is the counterpart for a set from
// PROP_Create.
void PROP_Destroy(Prop* prop) {
    if (!prop) return;
    PROP_Clear(prop);
    HASH_Destroy(&prop->map);
}

Prop* PROP_Create() {
    auto* prop = static_cast<Prop*>(MEM_Alloc(sizeof(Prop)));
    if (prop && !PROP_Init(prop)) {
        MEM_Free(prop);
        return nullptr;
    }
    return prop;
}

void PROP_Delete(Prop* prop) {
    if (!prop) return;
    PROP_Destroy(prop);
    MEM_Free(prop);
}

void PROP_Clear(Prop* prop) {
    if (!prop) return;
    // The table is emptied before the entries are freed, since its keys are the strings inside
    // them. The set stays usable afterwards.
    HASH_Clear(&prop->map);
    while (QEntry* q = QUEUE_RemoveHead(&prop->list)) FreeEntry(EntryOf(q));
}

int32_t PROP_Size(const Prop* prop) { return prop ? int32_t(HASH_Size(&prop->map)) : 0; }

// ---- Text format ------------------------------------------------------------

const char* PROP_LoadConvert(StrBuf* sb, const char* text) {
    if (!text) return nullptr;
    // Without a backslash there is nothing to decode, so sb may be NULL in that case. The result
    // is then the caller's own pointer, otherwise it lives in sb until that is changed or
    // destroyed.
    if (!std::strchr(text, '\\')) return text;
    if (!sb) return nullptr;
    STRBUF_Clear(sb);
    if (!Decode(sb, text, std::strlen(text))) return nullptr;
    return STRBUF_GetString(sb);
}

const char* PROP_SaveConvert(StrBuf* sb, const char* text) {
    if (!text) return nullptr;
    const char* p = text;
    while (*p && !NeedsSaveEscape(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return text;
    if (!sb) return nullptr;
    STRBUF_Clear(sb);
    if (!Encode(sb, text)) return nullptr;
    return STRBUF_GetString(sb);
}

bool PROP_Read(Prop* prop, File* in) {
    if (!prop) return false;
    // Cleared before the check of `in`, so a NULL file also leaves an empty set.
    PROP_Clear(prop);
    if (!in) return false;
    // The three buffers are reused for every line and start out in stack space.
    char lineSpace[256], keySpace[128], valueSpace[256];
    StrBuf line, key, value;
    STRBUF_InitBuf(&line, lineSpace, sizeof lineSpace);
    STRBUF_InitBuf(&key, keySpace, sizeof keySpace);
    STRBUF_InitBuf(&value, valueSpace, sizeof valueSpace);
    bool ok = true;
    while (const char* text = FILE_ReadLine(in, &line)) {
        const int r = ReadLine(prop, text, STRBUF_Length(&line), &key, &value);
        // Out of memory (-1) and a line without separator (0) both end the reading. Entries taken
        // up to that point stay in the set.
        if (r <= 0) {
            ok = false;
            break;
        }
    }
    // Text never carries a NUL byte: one that stopped the line reader means
    // the input is not a property file.
    if (ok) {
        // Peeks one byte past the last line: a nonzero byte is put back for the caller, and a
        // negative result means there is nothing more.
        const int c = FILE_Getc(in);
        if (c == 0) ok = false;
        else if (c > 0) FILE_Ungetc(in, c);
    }
    STRBUF_Destroy(&line);
    STRBUF_Destroy(&key);
    STRBUF_Destroy(&value);
    return ok;
}

// Does not close `out`. It stops at the first line that cannot be formatted or written, so a
// failure can leave part of the set in the file.
bool PROP_Write(const Prop* prop, File* out) {
    if (!prop || !out) return false;
    char space[256];
    StrBuf sb;
    STRBUF_InitBuf(&sb, space, sizeof space);
    bool ok = true;
    for (QEntry* q = QUEUE_First(&prop->list); q && ok; q = QUEUE_Next(q)) {
        ok = FormatEntry(&sb, &EntryOf(q)->data) &&
             FILE_WriteAll(out, STRBUF_GetString(&sb), int32_t(STRBUF_Length(&sb)));
    }
    STRBUF_Destroy(&sb);
    return ok;
}

bool PROP_Load(Prop* prop, const char* path, const FileIO* io) {
    if (!prop) return false;
    File* in = nullptr;
    // A NULL path leaves `in` NULL and takes the same way out as a failed open.
    if (path) in = !io || io == &PlainFileIO ? FILE_LoadRegular(path, PROP_FILE_MAX) : FILE_Open(path, "r", io);
    if (!in) {
        PROP_Clear(prop);
        return false;
    }
    const bool ok = PROP_Read(prop, in);
    FILE_Close(in);
    return ok;
}

namespace {
// Adapters for FILE_Save, which hands the set back as the untyped context. The const_cast at the
// callers is needed only to pass it through that pointer; it becomes const again here.
bool SaveText(File* out, const char*, void* context) { return PROP_Write(static_cast<const Prop*>(context), out); }
bool SaveXMLText(File* out, const char*, void* context) {
    return PROP_FileSaveXML(static_cast<const Prop*>(context), out);
}
}  // namespace

bool PROP_Save(const Prop* prop, const char* path, const FileIO* io) {
    if (!prop || !path) return false;
    // Appears only when PRINT_MASK_VERBOSE is set, which the default mask leaves out.
    PRINT_Verbose("Saving properties into %s\n", path);
    return FILE_Save(path, SaveText, const_cast<Prop*>(prop), io);
}

// ---- Getters ----------------------------------------------------------------

const char* PROP_Get(const Prop* prop, const char* key) {
    // The pointer stays valid until the key's value is changed, or the key is removed or the set
    // cleared.
    PropEntry* e = Find(prop, key);
    return e ? e->data.value : nullptr;
}

// This and the number getters below hand a missing key to the parser as NULL text. The last
// argument 0 selects the automatic base.
bool PROP_GetInt(const Prop* prop, const char* key, int32_t* out) { return PARSE_Int(PROP_Get(prop, key), out, 0); }
bool PROP_GetUInt(const Prop* prop, const char* key, uint32_t* out) {
    return PARSE_UInt(PROP_Get(prop, key), out, 0);
}
bool PROP_GetLong(const Prop* prop, const char* key, int64_t* out) {
    return PARSE_Long(PROP_Get(prop, key), out, 0);
}
int PROP_GetLong64(const Prop* prop, const char* key, int64_t* value) {
    return PARSE_Long64(PROP_Get(prop, key), value, 0) ? 1 : 0;
}
bool PROP_GetULong(const Prop* prop, const char* key, uint64_t* out) {
    return PARSE_ULong(PROP_Get(prop, key), out, 0);
}
bool PROP_GetBool(const Prop* prop, const char* key, int32_t* out) { return PARSE_Bool(PROP_Get(prop, key), out); }
bool PROP_GetIntBool(const Prop* prop, const char* key, int32_t* out) {
    return PARSE_Bool(PROP_Get(prop, key), out);
}
bool PROP_GetDouble(const Prop* prop, const char* key, double* out) { return PARSE_Double(PROP_Get(prop, key), out); }

const char* PROP_GetComment(const Prop* prop, const char* key) {
    PropEntry* e = Find(prop, key);
    return e ? e->data.comment : nullptr;
}

// ---- Setters ----------------------------------------------------------------

bool PROP_Set(Prop* prop, const char* key, const char* value) {
    // A new key starts with column 0, which PROP_SetComment later treats as not yet placed.
    return propSet(prop, key, value, nullptr, 0) != nullptr;
}

bool PROP_SetInt(Prop* prop, const char* key, int32_t value) {
    // Large enough for the longest case, "-2147483648", at 11 characters plus the NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return PROP_Set(prop, key, text);
}

bool PROP_SetUInt(Prop* prop, const char* key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return PROP_Set(prop, key, text);
}

bool PROP_SetLong(Prop* prop, const char* key, int64_t value) {
    // The smallest int64_t takes 20 characters with its sign, so 21 bytes with the NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return PROP_Set(prop, key, text);
}

int PROP_SetLong64(Prop* prop, const char* key, int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return PROP_Set(prop, key, text) ? 1 : 0;
}

bool PROP_SetULong(Prop* prop, const char* key, uint64_t value) {
    // The largest uint64_t has 20 digits, so 21 bytes with the NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return PROP_Set(prop, key, text);
}

bool PROP_SetBool(Prop* prop, const char* key, bool value) { return PROP_Set(prop, key, value ? "true" : "false"); }

bool PROP_SetDouble(Prop* prop, const char* key, double value) {
    char space[40];
    StrBuf sb;
    STRBUF_InitBuf(&sb, space, sizeof space);
    const char* text = STRING_FormatDouble(&sb, value);
    // The set stores its own copy, so the buffer can be destroyed right after.
    const bool ok = text && PROP_Set(prop, key, text);
    STRBUF_Destroy(&sb);
    return ok;
}

bool PROP_SetComment(Prop* prop, const char* key, const char* comment) {
    if (!prop || !key || HasLineEnd(comment)) return false;
    char* copy = nullptr;
    // The copy is made before the set is touched, so running out of memory here changes nothing.
    // It also allows `comment` to be the key's present comment.
    if (comment && !(copy = STRING_Dup8(comment))) return false;
    PropEntry* e = Find(prop, key);
    if (!e && !(e = propSet(prop, key, "", nullptr, 0))) {
        MEM_Free(copy);
        return false;
    }
    MEM_Free(e->data.comment);
    e->data.comment = copy;
    // A column known from reading is kept, so a comment read at column 9 is replaced at column 9.
    // The values 0 and -1 mean no column yet and become 32.
    if (e->data.commentColumn <= 0) e->data.commentColumn = 32;
    return true;
}

// Appends on each call, even if the same comment line is already present.
bool PROP_Comment(Prop* prop, const char* text) {
    if (!prop || !text || HasLineEnd(text)) return false;
    return AddLine(prop, text, 0);
}

bool PROP_Remove(Prop* prop, const char* key) {
    PropEntry* e = Find(prop, key);
    if (!e) return false;
    RemoveEntry(prop, e);
    return true;
}

// ---- Copies -----------------------------------------------------------------

bool PROP_Extract(Prop* destination, const char* prefix, const char* replacement, Prop* source) {
    // Into the set itself the walk would meet the keys it adds.
    if (!destination || !source || destination == source) return false;
    // With equal prefix and replacement the key would come out unchanged, so building a new name
    // is skipped.
    const bool same = prefix == replacement || (prefix && replacement && std::strcmp(prefix, replacement) == 0);
    const size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    char space[128];
    StrBuf name;
    STRBUF_InitBuf(&name, space, sizeof space);
    Renumber(source);
    bool ok = true;
    for (QEntry* q = QUEUE_First(&source->list); q && ok; q = QUEUE_Next(q)) {
        const PropData* d = &EntryOf(q)->data;
        // Blank and comment lines are not copied, and neither are the comments on keys, since
        // PROP_Set passes none.
        if (!d->key || (prefix && !STRING_StartsWith8(d->key, prefix))) continue;
        const char* key = d->key;
        if (!same) {
            STRBUF_Clear(&name);
            // Prefix "a." with replacement "b." turns "a.x" into "b." plus "x", so "b.x". A NULL
            // replacement strips the prefix and leaves "x". With a NULL prefix the length is 0 and
            // the replacement is put in front of the whole key.
            ok = (!replacement || STRBUF_Append(&name, replacement)) && STRBUF_Append(&name, d->key + prefixLength);
            key = STRBUF_GetString(&name);
        }
        // A failed append above skips the set call and ends the loop. Keys copied before a failure
        // remain in the destination.
        ok = ok && PROP_Set(destination, key, d->value);
    }
    STRBUF_Destroy(&name);
    return ok;
}

bool PROP_Merge(Prop* destination, const char* prefix, Prop* source) {
    if (!destination || !source) return false;
    if (PROP_Size(source) == 0) return true;
    // The prefix is passed as the replacement, so it is added to each key: "db." and "host" give
    // "db.host".
    return PROP_Extract(destination, nullptr, prefix, source);
}

bool PROP_Copy(Prop* destination, Prop* source) { return PROP_Extract(destination, nullptr, nullptr, source); }

bool PROP_CopyAll(Prop* destination, Prop* source) {
    if (!destination || !source || destination == source) return false;
    Renumber(source);
    for (QEntry* q = QUEUE_First(&source->list); q; q = QUEUE_Next(q)) {
        const PropData* d = &EntryOf(q)->data;
        if (!d->key) {
            // Lines without a key have nothing to match, so they are appended even if the
            // destination already holds the same ones.
            if (!AddLine(destination, d->comment, d->commentColumn)) return false;
            continue;
        }
        PropEntry* e = propSet(destination, d->key, d->value, d->comment, d->commentColumn);
        if (!e) return false;
        // Compares pointers, not text: the two sets own separate strings, so they are equal only
        // when both are NULL. This step gives an existing key the source's comment, which propSet
        // does not do, and removes its comment when the source has none.
        if (e->data.comment != d->comment) {
            char* copy = nullptr;
            if (d->comment && !(copy = STRING_Dup8(d->comment))) return false;
            MEM_Free(e->data.comment);
            e->data.comment = copy;
            e->data.commentColumn = d->commentColumn;
        }
    }
    return true;
}

void PROP_Move(Prop* destination, Prop* source) {
    if (!destination || !source || destination == source) return;
    // Frees what the destination held, so the swap below leaves the source with an empty table.
    // The entries keep their addresses in the move, so the pointers in the table stay valid.
    PROP_Clear(destination);
    std::swap(destination->map, source->map);
    QUEUE_Move(&destination->list, &source->list);
}

// The callback sees key entries only, but the numbering counts the other lines too, so the
// sequences it sees can have gaps.
bool PROP_Examine(Prop* prop, PropCB callback, void* context) { return Walk(prop, callback, context, false); }
bool PROP_ExamineAll(Prop* prop, PropCB callback, void* context) { return Walk(prop, callback, context, true); }

// ---- XML form ---------------------------------------------------------------

bool PROP_WriteXML(const Prop* prop, const char* root, File* out) {
    if (!prop || !out) return false;
    if (!root) root = "props";
    if (!XML_OpenTag(out, root, true)) return false;
    for (QEntry* q = QUEUE_First(&prop->list); q; q = QUEUE_Next(q)) {
        const PropData* d = &EntryOf(q)->data;
        // A blank line becomes a "p" element without attributes, which PropStartTag turns back
        // into a blank line. The comment column is not written.
        if (!XML_StartTag(out, "p")) return false;
        if (d->key && !XML_WriteAttr(out, "k", d->key)) return false;
        if (d->key && d->value && !XML_WriteAttr(out, "v", d->value)) return false;
        if (d->comment && !XML_WriteAttr(out, "c", d->comment)) return false;
        if (!XML_EndTag(out, true)) return false;
    }
    return XML_CloseTag(out, root, true);
}

bool PROP_FileSaveXML(const Prop* prop, File* out) {
    if (!prop || !out) return false;
    File* wrap = FILE_Wrap(out, 2, 78);
    if (!wrap) return false;
    // The chain stops at the first failed write. The time in the heading makes two saves of an
    // unchanged set differ.
    bool ok = FILE_Puts(wrap, "<?xml version='1.0' encoding='utf-8' standalone='yes'?>") == 1 &&
              FILE_Puts(wrap, "\n") == 1 && FILE_Puts(wrap, "<!-- Properties saved on ") == 1 &&
              FILE_Puts(wrap, TIME_ToString(TIME_Now())) == 1 && FILE_Puts(wrap, " -->\n") == 1 &&
              PROP_WriteXML(prop, nullptr, wrap);
    // Detached before closing, on failure as well, because `out` belongs to the caller.
    FILE_Detach(wrap);
    FILE_Close(wrap);
    return ok;
}

bool PROP_SaveXML(const Prop* prop, const char* path, const FileIO* io) {
    if (!prop || !path) return false;
    PRINT_Verbose("Saving properties into %s\n", path);
    return FILE_Save(path, SaveXMLText, const_cast<Prop*>(prop), io);
}

namespace {

// `tag` must stay first, since the callbacks get an XMLTag pointer and cast it to this struct.
struct PropRootTag {
    XMLTag tag;
    Prop* prop;
    bool own;  // the set was created by the handler
};

// One static handler serves each "p" element. It carries no state, and its end callback is the one
// that does not free it.
XMLTag PropEntryXMLTag = {nullptr, nullptr, XML_DontFreeTagCB};

XMLTag* PropStartTag(XMLTag* tag, const char* name, const XMLAttr* attributes) {
    auto* root = reinterpret_cast<PropRootTag*>(tag);
    if (std::strcmp(name, "p") != 0) {
        PRINT_Warning("PROP: Tag <%s> is not a valid property tag\n", name);
        return nullptr;
    }
    const char* key = XML_AttrValue(attributes, "k");
    const char* value = XML_AttrValue(attributes, "v");
    // The attribute "p" is accepted as the value when "v" is absent.
    if (!value) value = XML_AttrValue(attributes, "p");
    const char* comment = XML_AttrValue(attributes, "c");
    bool ok;
    // The XML form has no column, so a comment on a new key is placed at 32. A repeated key
    // follows propSet: new value, old place and comment.
    if (key)  // a key without a value is kept with the value ""
        ok = propSet(root->prop, key, value ? value : "", comment, comment ? 32 : -1) != nullptr;
    else if (comment)
        ok = AddLine(root->prop, comment, 0);
    else
        ok = AddLine(root->prop, nullptr, -1);
    // NULL stands for failure here, be it an unknown tag above or an entry that could not be
    // stored.
    return ok ? &PropEntryXMLTag : nullptr;
}

}  // namespace

XMLTag* PROP_RootCB(void* context, const char*, const XMLAttr*) {
    // Zeroed memory leaves `own` false, so a set supplied as the context is not deleted with the
    // handler.
    auto* root = static_cast<PropRootTag*>(MEM_Alloc0(sizeof(PropRootTag)));
    if (!root) return nullptr;
    root->tag = {PropStartTag, nullptr, PROP_EndRootTag};
    root->prop = static_cast<Prop*>(context);
    if (!root->prop) {
        root->prop = PROP_Create();
        root->own = true;
        if (!root->prop) {
            MEM_Free(root);
            return nullptr;
        }
    }
    return &root->tag;
}

bool PROP_EndRootTag(XMLTag* tag, XMLTag*) {
    auto* root = reinterpret_cast<PropRootTag*>(tag);
    if (!root) return true;
    // A set created by the handler is deleted here unless PROP_FromTag took it first; a set
    // supplied by the caller stays alive.
    if (root->own) PROP_Delete(root->prop);
    MEM_Free(root);
    return true;
}

// Use this instead of PROP_EndRootTag, not before it, as both free the handler. A set that
// PROP_RootCB created then belongs to the caller, who releases it with PROP_Delete.
Prop* PROP_FromTag(XMLTag* tag) {
    auto* root = reinterpret_cast<PropRootTag*>(tag);
    if (!root) return nullptr;
    Prop* prop = root->prop;
    MEM_Free(root);
    return prop;
}
