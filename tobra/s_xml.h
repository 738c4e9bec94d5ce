// XML layer: a small writer of tags and escaped attributes over a stream
// (indented through the wrap filter), attribute lists, and a reader that
// drives expat and hands elements to a stack of tag handlers.
#pragma once

#include <cwchar>

#include "tobra/s_def.h"

struct File;
struct FileIO;
struct StrBuf;
struct XMLTag;
struct XMLAttr;

// ---- Tag handlers -----------------------------------------------------------

// The child's handler, or NULL to refuse the element.
typedef XMLTag* (*XMLStartTagCB)(XMLTag* tag, const char* name, const XMLAttr* attributes);
// Text inside the element: `length` wide characters (not NUL-terminated as
// far as the handler may rely on). 1 to go on.
typedef bool (*XMLCharsCB)(XMLTag* tag, const wchar_t* text, int32_t length);
// The element ended: frees the handler. 1 to go on.
typedef bool (*XMLEndTagCB)(XMLTag* tag, XMLTag* parent);

// Handlers begin with this record and add their own members. A NULL start
// refuses every child, a NULL chars ignores text, a NULL end frees the
// handler with MEM_Free.
struct XMLTag {
    XMLStartTagCB start;
    XMLCharsCB chars;
    XMLEndTagCB end;
};

// The end operation of static handlers: frees nothing, returns 1.
bool XML_DontFreeTagCB(XMLTag* tag, XMLTag* parent);
// Calls the handler's end operation, or frees it when it has none; 1 for NULL.
bool XML_FreeTag(XMLTag* tag, XMLTag* parent);

// ---- Attribute lists --------------------------------------------------------

// NUL-terminated strings name, value, name, value ... in one block, with the
// offsets of each pair's name and value in it.
struct XMLAttr {
    char* block;
    int64_t size;      // bytes of the block
    int32_t* offsets;  // 2 * count offsets: name, value, name, value ...
    int32_t count;
};

extern XMLAttr xmlEmptyAttr;  // shared, never freed

int32_t XML_AttrCount(const XMLAttr* a);
const char* XML_AttrValue(const XMLAttr* a, const char* name);  // first of that name or NULL
const char* XML_AttrNameAt(const XMLAttr* a, int32_t i);
const char* XML_AttrValueAt(const XMLAttr* a, int32_t i);
// 1 when the attribute's value equals the value; two NULLs match.
bool XML_MatchAttr(const XMLAttr* a, const char* name, const char* value);
// Deep copy; the destination changes only on success.
bool XML_AttrCopy(XMLAttr* destination, const XMLAttr* source);
void XML_AttrDestroy(XMLAttr* a);
XMLAttr* XML_AttrClone(const XMLAttr* a);
void XML_AttrDelete(XMLAttr* a);  // never frees xmlEmptyAttr

// ---- Writer -----------------------------------------------------------------
// Each returns 1 when every piece was written. On a wrap filter names and
// values are written with wrapping off and nested elements are indented.

bool XML_StartTag(File* out, const char* name);
bool XML_EndTag(File* out, bool newline);
bool XML_OpenTag(File* out, const char* name, bool newline);
bool XML_CloseTag(File* out, const char* name, bool newline);
bool XML_WriteAttr(File* out, const char* name, const char* value);
bool XML_WriteAttrNoEsc(File* out, const char* name, const char* value);
bool XML_WriteIntAttr(File* out, const char* name, int32_t value);
bool XML_WriteUIntAttr(File* out, const char* name, uint32_t value);
bool XML_WriteI64Attr(File* out, const char* name, int64_t value);
bool XML_WriteU64Attr(File* out, const char* name, uint64_t value);
bool XML_WriteHexAttr(File* out, const char* name, uint32_t value);
bool XML_WriteDoubleAttr(File* out, const char* name, double value);
bool XML_WriteFloatAttr(File* out, const char* name, float value);

// Escapes '"', '&', '\'', '<' and '>'. With `hex`, tab, line feed, carriage
// return and DEL become "&#xHH;", UTF-8 text passes as it is and bytes that
// are not UTF-8 become "&#xHH;" (read back as Latin-1). Returns the text
// itself when nothing needs escaping, else the copy in sb; NULL for NULL
// text, when escaping is needed without sb, when memory runs out, or when the
// text holds a control character that XML cannot carry.
const char* XML_Escape2(StrBuf* sb, const char* text, bool hex);
const char* XML_Escape(StrBuf* sb, const char* text);

// ---- Reader -----------------------------------------------------------------

struct XMLCallbacks {
    void (*start)(void* context, const char* name, const XMLAttr* attributes);
    void (*end)(void* context, const char* name);
    void (*chars)(void* context, const wchar_t* text, int32_t length);
};

// Root callback of XML_Handle: (root context, root element name, attributes)
// -> the root element's handler, or NULL to refuse.
typedef XMLTag* (*XMLRootCB)(void* context, const char* name, const XMLAttr* attributes);

// Parses the stream; the root element's handler after a document without
// error (the caller owns it), else NULL.
XMLTag* XML_Handle(File* in, const char* rootName, XMLRootCB root, void* context);
// 1 when the document parsed.
bool XML_ParseStream(File* in, const XMLCallbacks* callbacks, void* context);
// Largest XML file XML_ParseFile reads (and the preference files in XML).
inline constexpr int64_t XML_FILE_MAX = int64_t(16) << 20;
// XML_ParseStream over a regular file of at most XML_FILE_MAX bytes, read
// without waiting on a FIFO or device (FILE_LoadRegular).
bool XML_ParseFile(const char* path, const XMLCallbacks* callbacks, void* context);
