// XML layer: the writer of tags and escaped attributes (through the wrap
// filter when the stream is one), attribute lists, and the expat-driven
// reader that hands elements to a stack of tag handlers.
#include "tobra/s_xml.h"

#include <expat.h>

#include <cstring>

#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_vector.h"

// Turns parsed elements into calls on a stack of handler records, and turns names and values into
// escaped markup on a stream. When reading, XML_Handle runs XML_ParseStream with its own
// callbacks: expat's events pass through ParseContext, which builds one attribute list per
// element, and then reach HandleState, which keeps a handler for each open element. The attribute
// list lives in scratch memory that the next element overwrites, so a handler that keeps it has to
// clone it. When writing, XML_StartTag, then the attribute calls, then XML_EndTag give an empty
// element, while XML_OpenTag and XML_CloseTag pair up around nested content and move the
// indentation.
static_assert(sizeof(XML_Char) == 1, "the XML layer needs expat's 8-bit character strings");

// Handed to start callbacks for elements without attributes, so they get a list and not NULL. The
// copy, destroy and delete functions compare against this address and leave the record alone.
XMLAttr xmlEmptyAttr = {nullptr, 0, nullptr, 0};

// ---- Tag handlers -----------------------------------------------------------

bool XML_DontFreeTagCB(XMLTag*, XMLTag*) { return true; }

// An end operation takes over the whole job, including the tag's memory, and its result is passed
// on so that a handler can report an error at the end of its element. The plain free always
// reports success.
bool XML_FreeTag(XMLTag* tag, XMLTag* parent) {
    if (!tag) return true;
    if (tag->end) return tag->end(tag, parent);
    MEM_Free(tag);
    return true;
}

// ---- Attribute lists --------------------------------------------------------

int32_t XML_AttrCount(const XMLAttr* a) { return a ? a->count : 0; }

// Pair i has its name at offsets[2 * i] and its value one entry later, so pair 1 uses entries 2
// and 3. The pointer returned leads into the list's block and lives as long as that block does.
const char* XML_AttrNameAt(const XMLAttr* a, int32_t i) {
    if (!a || i < 0 || i >= a->count) return nullptr;
    return a->block + a->offsets[2 * i];
}

// An index out of range gives NULL, as in XML_AttrNameAt, so a loop may also end on NULL without
// asking for the count.
const char* XML_AttrValueAt(const XMLAttr* a, int32_t i) {
    if (!a || i < 0 || i >= a->count) return nullptr;
    return a->block + a->offsets[2 * i + 1];
}

// Linear, case-sensitive search. NULL means that the name is absent; an attribute that is present
// but empty gives an empty string.
const char* XML_AttrValue(const XMLAttr* a, const char* name) {
    if (!a || !name) return nullptr;
    for (int32_t i = 0; i < a->count; ++i)
        if (std::strcmp(a->block + a->offsets[2 * i], name) == 0) return a->block + a->offsets[2 * i + 1];
    return nullptr;
}

bool XML_MatchAttr(const XMLAttr* a, const char* name, const char* value) {
    const char* v = XML_AttrValue(a, name);
    // With a NULL on either side strcmp must not run. A NULL value therefore asks whether the
    // attribute is absent, and an absent attribute never matches a real string, not even an empty
    // one.
    if (!v || !value) return v == value;
    return std::strcmp(v, value) == 0;
}

// The destination has to be initialised, by zeros at least, because its old block and offsets are
// freed. The offsets count from the start of the block and are no pointers, so both arrays can be
// copied bytewise without adjustment.
bool XML_AttrCopy(XMLAttr* destination, const XMLAttr* source) {
    if (!destination || !source || destination == &xmlEmptyAttr) return false;
    // Copying a list onto itself has to stop here, or the destroy step below would wipe out the
    // source's fields.
    if (destination == source) return true;
    char* block = nullptr;
    int32_t* offsets = nullptr;
    if (source->count > 0) {
        block = static_cast<char*>(MEM_Alloc(size_t(source->size)));
        offsets = static_cast<int32_t*>(MEM_AllocN(size_t(source->count) * 2, sizeof(int32_t)));
        // One of the two allocations may have succeeded, so both pointers are released. The
        // destination has not been touched yet.
        if (!block || !offsets) {
            MEM_Free(block);
            MEM_Free(offsets);
            return false;
        }
        std::memcpy(block, source->block, size_t(source->size));
        std::memcpy(offsets, source->offsets, size_t(source->count) * 2 * sizeof(int32_t));
    }
    // The old content goes only after both new arrays are filled, which is what keeps the
    // destination intact when memory runs out. An empty source leaves the destination with NULL
    // pointers and zero counts.
    XML_AttrDestroy(destination);
    destination->block = block;
    destination->size = block ? source->size : 0;
    destination->offsets = offsets;
    destination->count = block ? source->count : 0;
    return true;
}

// Frees the content and not the record itself, so it suits lists embedded in other structures. The
// fields are cleared, so a second call finds nothing left to free.
void XML_AttrDestroy(XMLAttr* a) {
    if (!a || a == &xmlEmptyAttr) return;
    MEM_Free(a->block);
    MEM_Free(a->offsets);
    *a = {nullptr, 0, nullptr, 0};
}

XMLAttr* XML_AttrClone(const XMLAttr* a) {
    if (!a) return nullptr;
    // The record has to start zeroed, because XML_AttrCopy destroys the old content of its
    // destination before it stores the new one.
    auto* copy = static_cast<XMLAttr*>(MEM_Alloc0(sizeof(XMLAttr)));
    if (copy && !XML_AttrCopy(copy, a)) {
        MEM_Free(copy);
        return nullptr;
    }
    return copy;
}

// Counterpart of XML_AttrClone: it frees the record as well, so the record must come from the MEM
// allocator.
void XML_AttrDelete(XMLAttr* a) {
    if (!a || a == &xmlEmptyAttr) return;
    XML_AttrDestroy(a);
    MEM_Free(a);
}

// ---- Escaping ---------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at p when it is a well-formed encoding of a
// character XML may carry (no surrogates, no U+FFFE or U+FFFF), else 0.
int Utf8Length(const unsigned char* p) {
    const unsigned c = p[0];
    int n;
    uint32_t value;
    // Lead bytes 0xC0 and 0xC1 are left out since they could only start overlong forms of ASCII.
    // ASCII itself and stray continuation bytes give 0; PlainLength handles ASCII before it calls
    // here.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x02 to 0x82 to
    // 0x20AC and the length is 3. Since the loop stops at the first wrong byte, it does not read
    // past the end of a string cut in mid-sequence.
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80 with value 0, and values past the Unicode range,
    // such as F4 90 80 80 with 0x110000. Two-byte forms need no check here because the lead byte
    // already rules out values below 0x80.
    if ((n == 3 && value < 0x800) || (n == 4 && (value < 0x10000 || value > 0x10FFFF))) return 0;
    if ((value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF) return 0;
    return n;
}

// Control characters XML 1.0 cannot carry at all, not even as references.
bool Unrepresentable(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// NULL means that the byte has no named entity. PlainLength uses this to find bytes to escape, and
// XML_Escape2 uses it to choose between a name and a numeric reference.
const char* Entity(unsigned char c) {
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// Bytes taken unchanged at p (0 when p needs escaping).
int PlainLength(const unsigned char* p, bool hex) {
    const unsigned char c = *p;
    if (Entity(c)) return 0;
    // Without hex anything that has no entity passes byte by byte, including tabs, line ends and
    // malformed UTF-8.
    if (!hex) return 1;
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c >= 0x80) return Utf8Length(p);
    // What is left is tab, line feed, carriage return and DEL, the other control characters having
    // been refused by the caller. An XML reader turns a literal tab or line end in an attribute
    // value into a space, while a numeric reference keeps it.
    return 0;
}

}  // namespace

// Works in two passes: the first looks for a byte that needs escaping and touches no buffer, the
// second builds the copy. The result is either the caller's text or memory of sb, so it must be
// used before either changes. The text must not lie in sb, which is cleared before the copy
// starts.
const char* XML_Escape2(StrBuf* sb, const char* text, bool hex) {
    if (!text) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    for (;;) {
        if (!s[i]) return text;
        if (Unrepresentable(s[i])) return nullptr;
        const int n = PlainLength(s + i, hex);
        if (n == 0) break;
        // A UTF-8 sequence is stepped over whole, because its continuation bytes looked at singly
        // would count as malformed.
        i += size_t(n);
    }
    if (!sb) return nullptr;
    STRBUF_Clear(sb);
    // The prefix already found to be plain is copied in one go and the second loop goes on from
    // the same index. With "a<b" the prefix is "a", then "&lt;" and "b" follow.
    if (!STRBUF_AppendN(sb, text, i)) return nullptr;
    while (s[i]) {
        if (Unrepresentable(s[i])) return nullptr;
        const int n = PlainLength(s + i, hex);
        bool ok;
        if (n > 0) {
            ok = STRBUF_AppendN(sb, text + i, size_t(n));
            i += size_t(n);
        } else {
            const char* entity = Entity(s[i]);
            // A byte outside well-formed UTF-8 is escaped alone: a lone 0xE9 becomes "&#xE9;" and
            // the scan resumes at the very next byte.
            ok = entity ? STRBUF_Append(sb, entity) : STRBUF_AppendFormat(sb, "&#x%02X;", unsigned(s[i]));
            ++i;
        }
        if (!ok) return nullptr;
    }
    return STRBUF_GetString(sb);
}

const char* XML_Escape(StrBuf* sb, const char* text) { return XML_Escape2(sb, text, true); }

// ---- Writer -----------------------------------------------------------------

namespace {

bool Put(File* out, const char* s) { return FILE_Puts(out, s) == 1; }

// Switches wrapping off for as long as it lives when the stream is a wrap
// filter with wrapping on.
class NoWrap {
public:
    // The state found at construction decides what the destructor does. If wrapping was already
    // off, neither touches it, so a nested instance cannot switch wrapping back on under an outer
    // one.
    explicit NoWrap(File* out) : out_(out), was_(WRAP_IsEnabled(out)) {
        if (was_) WRAP_Enable(out_, false);
    }
    ~NoWrap() {
        if (was_) WRAP_Enable(out_, true);
    }
    NoWrap(const NoWrap&) = delete;
    NoWrap& operator=(const NoWrap&) = delete;

private:
    File* out_;
    bool was_;
};

// " name=" with wrapping on, so a line may break before the attribute.
bool AttrName(File* out, const char* name) { return name && Put(out, " ") && Put(out, name) && Put(out, "="); }

// The text must be escaped already. Wrapping is off because a line break put inside the quotes
// would become part of the value.
bool QuotedValue(File* out, const char* text) {
    NoWrap off(out);
    return Put(out, "\"") && Put(out, text) && Put(out, "\"");
}

bool EscapedAttr(File* out, const char* name, const char* value, bool hex) {
    if (!out || !name || !value) return false;
    char space[256];
    StrBuf sb;
    STRBUF_InitBuf(&sb, space, sizeof space);
    // Escaping comes before any output, so a value that cannot be escaped leaves no half-written
    // attribute in the stream.
    const char* text = XML_Escape2(&sb, value, hex);
    const bool ok = text && AttrName(out, name) && QuotedValue(out, text);
    // The text may point into sb, so sb is destroyed only after the write. Values whose escaped
    // form outgrows the 256 bytes on the stack are the reason the destroy is needed.
    STRBUF_Destroy(&sb);
    return ok;
}

template <typename... Args>
bool PrintfAttr(File* out, const char* name, const char* format, Args... args) {
    if (!out || !AttrName(out, name)) return false;
    NoWrap off(out);
    // The formats used in this file all contain two quotes, so a successful print has a positive
    // count. The arguments are numbers, whose text needs no escaping.
    return FILE_Printf(out, format, args...) > 0;
}

}  // namespace

// Leaves the tag open for attributes. The "<" is written while wrapping is still on, so a line may
// break before the tag but not inside its name.
bool XML_StartTag(File* out, const char* name) {
    if (!out || !name || !Put(out, "<")) return false;
    NoWrap off(out);
    return Put(out, name);
}

// Ends an element begun with XML_StartTag. Such an element has no content, so the indentation
// stays as it is.
bool XML_EndTag(File* out, bool newline) { return out && Put(out, newline ? "/>\n" : "/>"); }

// Writes the complete start tag of an element with content and offers no place for attributes.
bool XML_OpenTag(File* out, const char* name, bool newline) {
    if (!out || !name || !Put(out, "<")) return false;
    bool ok;
    {
        // The inner block ends the life of this object, so wrapping is back in its former state
        // before the indentation changes.
        NoWrap off(out);
        ok = Put(out, name) && Put(out, newline ? ">\n" : ">");
    }
    // The level rises with every open tag so that XML_CloseTag always
    // finds it where it left it.
    WRAP_Indent(out, 1);
    return ok;
}

bool XML_CloseTag(File* out, const char* name, bool newline) {
    if (!out || !name) return false;
    // The level has to drop before the "<" goes out, so that a closing tag starting a new line
    // lines up with its opening tag and not with the content.
    WRAP_Indent(out, -1);
    if (!Put(out, "<")) return false;
    NoWrap off(out);
    return Put(out, "/") && Put(out, name) && Put(out, newline ? ">\n" : ">");
}

bool XML_WriteAttr(File* out, const char* name, const char* value) { return EscapedAttr(out, name, value, true); }
bool XML_WriteAttrNoEsc(File* out, const char* name, const char* value) {
    return EscapedAttr(out, name, value, false);
}
bool XML_WriteIntAttr(File* out, const char* name, int32_t value) { return PrintfAttr(out, name, "\"%d\"", value); }
bool XML_WriteUIntAttr(File* out, const char* name, uint32_t value) {
    return PrintfAttr(out, name, "\"%u\"", value);
}
bool XML_WriteI64Attr(File* out, const char* name, int64_t value) {
    // The cast makes the argument fit %lld on platforms where int64_t is long; a variadic call
    // does not convert it.
    return PrintfAttr(out, name, "\"%lld\"", static_cast<long long>(value));
}
bool XML_WriteU64Attr(File* out, const char* name, uint64_t value) {
    return PrintfAttr(out, name, "\"%llu\"", static_cast<unsigned long long>(value));
}
// Upper-case digits without prefix or padding: 255 is written as "FF".
bool XML_WriteHexAttr(File* out, const char* name, uint32_t value) { return PrintfAttr(out, name, "\"%X\"", value); }

bool XML_WriteDoubleAttr(File* out, const char* name, double value) {
    char space[40];
    StrBuf sb;
    STRBUF_InitBuf(&sb, space, sizeof space);
    const char* text = STRING_FormatDouble(&sb, value);
    // Formatting is finished before the name is written, so a failure there leaves the stream
    // untouched. The number goes out without escaping.
    const bool ok = text && out && AttrName(out, name) && QuotedValue(out, text);
    STRBUF_Destroy(&sb);
    return ok;
}

bool XML_WriteFloatAttr(File* out, const char* name, float value) {
    char space[40];
    StrBuf sb;
    STRBUF_InitBuf(&sb, space, sizeof space);
    // The float formatter gets the value unwidened. As a double, 0.1f would be 0.10000000149...,
    // with digits the float never carried.
    const char* text = STRING_FormatFloat(&sb, value);
    const bool ok = text && out && AttrName(out, name) && QuotedValue(out, text);
    STRBUF_Destroy(&sb);
    return ok;
}

// ---- Parser -----------------------------------------------------------------

namespace {

constexpr int kPiece = 4096;

// Lives on the stack of XML_ParseStream for one parse. blockSize counts bytes while offsetCount
// counts entries, matching the unit given to Grow.
struct ParseContext {
    XML_Parser parser;
    const XMLCallbacks* callbacks;
    void* context;
    bool failed;  // out of memory in a handler
    // Scratch of the attribute lists, reused from element to element.
    char* block;
    size_t blockSize;
    int32_t* offsets;
    size_t offsetCount;
};

// Stopping without the option to resume makes the running XML_ParseBuffer call return an error.
// Expat may still deliver some events after a stop, so the handlers test the flag as well.
void Fail(ParseContext* pc) {
    pc->failed = true;
    XML_StopParser(pc->parser, XML_FALSE);
}

// Sizes are in units, not bytes. Capacity starts at 64 and doubles, so a need of 100 gives 128. On
// failure the old pointer and size stay, and XML_ParseStream can still free the block.
bool Grow(void** memory, size_t* size, size_t need, size_t unit) {
    if (need <= *size) return true;
    size_t size2 = *size ? *size : 64;
    while (size2 < need) size2 *= 2;
    void* p = MEM_ReallocN(*memory, size2, unit);
    if (!p) return false;
    *memory = p;
    *size = size2;
    return true;
}

// Appends one attribute string with its NUL, in the form the locale's wide
// conversion round trip gives (the bytes as they came when it cannot).
bool AppendString(ParseContext* pc, size_t* used, const char* s) {
    char* converted = nullptr;
    if (wchar_t* wide = STRING_ToUnicode(s)) {
        converted = STRING_ToMultiByte(wide);
        MEM_Free(wide);
    }
    const char* text = converted ? converted : s;
    const size_t n = std::strlen(text) + 1;
    // Offsets are 32-bit, so the block may not grow past INT32_MAX bytes.
    bool ok = *used + n <= size_t(INT32_MAX) &&
              Grow(reinterpret_cast<void**>(&pc->block), &pc->blockSize, *used + n, 1);
    if (ok) {
        std::memcpy(pc->block + *used, text, n);
        *used += n;
    }
    MEM_Free(converted);
    return ok;
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* pc = static_cast<ParseContext*>(data);
    if (pc->failed) return;
    // Expat passes names and values alternately and ends the array with NULL, so a pair ends the
    // count when its name is NULL.
    size_t count = 0;
    while (atts[2 * count]) ++count;
    XMLAttr list = xmlEmptyAttr;
    XMLAttr* attributes = &xmlEmptyAttr;
    if (count > 0) {
        if (count > size_t(INT32_MAX / 2) ||
            !Grow(reinterpret_cast<void**>(&pc->offsets), &pc->offsetCount, 2 * count, sizeof(int32_t)))
            return Fail(pc);
        size_t used = 0;
        for (size_t i = 0; i < 2 * count; ++i) {
            // Offsets are stored because AppendString may move the block while it grows. For a="1"
            // bb="xy" they are 0, 2, 4 and 7, with 10 bytes used.
            pc->offsets[i] = int32_t(used);
            if (!AppendString(pc, &used, atts[i])) return Fail(pc);
        }
        list = {pc->block, int64_t(used), pc->offsets, int32_t(count)};
        attributes = &list;
    }
    if (pc->callbacks->start) pc->callbacks->start(pc->context, name, attributes);
}

void XMLCALL EndElement(void* data, const XML_Char* name) {
    auto* pc = static_cast<ParseContext*>(data);
    if (!pc->failed && pc->callbacks->end) pc->callbacks->end(pc->context, name);
}

// Expat may deliver one run of text in several calls, so a handler that needs the whole text has
// to collect the pieces.
void XMLCALL CharacterData(void* data, const XML_Char* s, int length) {
    auto* pc = static_cast<ParseContext*>(data);
    if (pc->failed || !pc->callbacks->chars || length <= 0) return;
    // Expat's text has no terminating NUL, so the conversion is bounded by the length.
    wchar_t* wide = STRING_ToUnicodeN(s, size_t(length));
    if (!wide) return Fail(pc);
    // The handler gets the count of the wide string, not expat's byte count.
    pc->callbacks->chars(pc->context, wide, int32_t(std::wcslen(wide)));
    MEM_Free(wide);
}

// The static assertion sees just the header used at compile time. This asks the library actually
// loaded, whose strings would otherwise be misread.
bool WideBuild() {
    for (const XML_Feature* f = XML_GetFeatureList(); f && f->feature != XML_FEATURE_END; ++f)
        if (f->feature == XML_FEATURE_UNICODE || f->feature == XML_FEATURE_UNICODE_WCHAR_T) return true;
    return false;
}

void* ExpatMalloc(size_t size) { return MEM_Alloc(size); }
void* ExpatRealloc(void* block, size_t size) { return MEM_Realloc(block, size); }
void ExpatFree(void* block) { MEM_Free(block); }

}  // namespace

bool XML_ParseStream(File* in, const XMLCallbacks* callbacks, void* context) {
    if (!in || !callbacks) return false;
    if (WideBuild()) return false;
    static const XML_Memory_Handling_Suite memory = {ExpatMalloc, ExpatRealloc, ExpatFree};
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &memory, nullptr);
    if (!parser) return false;
    ParseContext pc{parser, callbacks, context, false, nullptr, 0, nullptr, 0};
    XML_SetUserData(parser, &pc);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);

    bool ok = true;
    bool any = false;
    for (;;) {
        // Reading straight into expat's own buffer saves a copy of each piece.
        void* buffer = XML_GetBuffer(parser, kPiece);
        if (!buffer) {
            ok = false;
            break;
        }
        const int32_t n = FILE_Eof(in) ? 0 : FILE_Read(in, buffer, kPiece);
        // A negative count is handled like the end of the stream; expat then judges whether the
        // document is complete. If reads fill the buffer, 5000 bytes arrive as 4096 and 904,
        // followed by a final call with length 0.
        const bool last = n <= 0;
        if (last && !any) {
            ok = false;  // an empty stream is no document
            break;
        }
        any = true;
        if (XML_ParseBuffer(parser, last ? 0 : n, last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last) break;
    }
    // The parser holds a pointer to pc, so it goes first. The scratch arrays stay NULL when no
    // element had attributes.
    XML_ParserFree(parser);
    MEM_Free(pc.block);
    MEM_Free(pc.offsets);
    return ok && !pc.failed;
}

bool XML_ParseFile(const char* path, const XMLCallbacks* callbacks, void* context) {
    if (!path) return false;
    File* in = FILE_LoadRegular(path, XML_FILE_MAX);
    if (!in) return false;
    const bool ok = XML_ParseStream(in, callbacks, context);
    // XML_ParseStream leaves its stream open, so the stream opened here is closed on success and
    // failure alike.
    FILE_Close(in);
    return ok;
}

// ---- Handler stack ----------------------------------------------------------

namespace {

// The parent is kept because the end operation receives it along with the handler; it is NULL for
// the root.
struct HandleRecord {
    void* context;
    XMLTag* handler;
    XMLTag* parent;
};

struct HandleState {
    Vector stack;  // HandleRecord*, the open elements
    const char* rootName;
    XMLTag* root;  // the root handler once the root element ended
    XMLRootCB rootCB;
    void* context;
    bool error;
    int64_t skipped;  // elements being skipped (their ends are not handled)
};

// The stack must not be empty; callers test its size first.
HandleRecord* Top(HandleState* hs) {
    return static_cast<HandleRecord*>(VECTOR_Get(&hs->stack, VECTOR_Size(&hs->stack) - 1));
}

void HandleStart(void* data, const char* name, const XMLAttr* attributes) {
    auto* hs = static_cast<HandleState*>(data);
    // After an error expat still runs on to the end of the document, but elements are merely
    // counted.
    if (hs->error) {
        hs->skipped++;
        return;
    }
    XMLTag* handler = nullptr;
    XMLTag* parent = nullptr;
    if (VECTOR_Size(&hs->stack) == 0) {
        if (hs->rootName && std::strcmp(hs->rootName, name) != 0)
            PRINT_Warning("WARNING: invalid root tag <%s>, expected <%s>\n", name, hs->rootName);
        else if (!hs->root && hs->rootCB)
            handler = hs->rootCB(hs->context, name, attributes);
    } else {
        parent = Top(hs)->handler;
        if (parent->start) handler = parent->start(parent, name, attributes);
    }
    // Every element that is not pushed is counted, so that its end is
    // skipped and never pops an open parent.
    if (!handler) {
        // If <b> is refused in <a><b/></a>, skipped becomes 1 and </b> takes it back to 0. Then
        // </a> pops the handler of a, which is freed because of the error, so no root is handed
        // out.
        hs->error = true;
        hs->skipped++;
        return;
    }
    auto* record = static_cast<HandleRecord*>(MEM_Alloc(sizeof(HandleRecord)));
    if (!record || !VECTOR_Add(&hs->stack, record)) {
        MEM_Free(record);
        // The handler never reached the stack, so no later cleanup would find it.
        XML_FreeTag(handler, parent);
        hs->error = true;
        hs->skipped++;
        return;
    }
    *record = {hs->context, handler, parent};
}

void HandleEnd(void* data, const char*) {
    auto* hs = static_cast<HandleState*>(data);
    if (hs->skipped > 0) {
        hs->skipped--;
        return;
    }
    HandleRecord* record = static_cast<HandleRecord*>(VECTOR_Pop(&hs->stack));
    if (!record) return;
    // The last record popped belongs to the root. After an error it is freed like any other
    // handler, with a NULL parent.
    if (VECTOR_Size(&hs->stack) == 0 && !hs->error) {
        hs->root = record->handler;  // goes to the caller; its end is not called
    } else if (!XML_FreeTag(record->handler, record->parent)) {
        hs->error = true;
    }
    MEM_Free(record);
}

void HandleChars(void* data, const wchar_t* text, int32_t length) {
    auto* hs = static_cast<HandleState*>(data);
    // Text inside a refused element is dropped too, because the refusal has set the error flag.
    if (hs->error || VECTOR_Size(&hs->stack) == 0) return;
    XMLTag* handler = Top(hs)->handler;
    if (handler->chars && !handler->chars(handler, text, length)) hs->error = true;
}

}  // namespace

XMLTag* XML_Handle(File* in, const char* rootName, XMLRootCB root, void* context) {
    HandleState hs{};
    // The vector is told not to free its entries, as each record is freed by hand after its
    // handler.
    if (!VECTOR_Init(&hs.stack, 8, nullptr, vectorFreeNothingProc)) return nullptr;
    hs.rootName = rootName;
    hs.rootCB = root;
    hs.context = context;
    static const XMLCallbacks callbacks = {HandleStart, HandleEnd, HandleChars};
    const bool parsed = XML_ParseStream(in, &callbacks, &hs);
    // The root may have ended before parsing failed, for example with stray text after the closing
    // root tag. Its handler is then released here and not returned.
    if ((!parsed || hs.error) && hs.root) {
        XML_FreeTag(hs.root, nullptr);
        hs.root = nullptr;
    }
    // A document that stopped early leaves open elements: free their
    // handlers innermost first.
    while (auto* record = static_cast<HandleRecord*>(VECTOR_Pop(&hs.stack))) {
        // A parent is still alive when its child's end operation runs, since it sits deeper in the
        // stack.
        XML_FreeTag(record->handler, record->parent);
        MEM_Free(record);
    }
    VECTOR_Destroy(&hs.stack);
    return parsed && !hs.error ? hs.root : nullptr;
}
