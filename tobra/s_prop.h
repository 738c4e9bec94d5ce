// Prop: an ordered set of key and value strings read from and written to the
// property text format, keeping blank lines, comment lines and trailing
// comments in place, plus its iterators and its XML form.
#pragma once

#include "tobra/s_def.h"
#include "tobra/s_hash.h"
#include "tobra/s_itr.h"
#include "tobra/s_queue.h"

struct File;
struct FileIO;
struct StrBuf;
struct XMLTag;
struct XMLAttr;

// One line of a property file as examine callbacks and data iterators see it.
struct PropData {
    int32_t sequence;       // position in the order when added or last walked
    char* key;              // NULL for blank and comment-only lines
    char* value;            // never NULL for a key entry
    char* comment;          // without its leading '#', or NULL
    int64_t commentColumn;  // column of the '#' when read; -1 for none
};

struct PropEntry {
    QEntry link;  // place in the set's order
    PropData data;
};

struct Prop {
    HashTable map;  // key -> PropEntry*, keyed by the entry's own key copy
    Queue list;     // every entry in file order
};

typedef bool (*PropCB)(const PropData* data, void* context);

bool PROP_Init(Prop* prop);
void PROP_Destroy(Prop* prop);
Prop* PROP_Create();
void PROP_Delete(Prop* prop);  // NULL ignored
void PROP_Clear(Prop* prop);
int32_t PROP_Size(const Prop* prop);  // number of keys

// Text format. Read clears the set first and returns 1 when every line was
// taken; it stops with 0 at a key line without '=' or ':' (keeping the key
// with the value "") or when an entry cannot be stored.
bool PROP_Read(Prop* prop, File* in);
bool PROP_Write(const Prop* prop, File* out);
// Largest property file PROP_Load reads (and the preference files of the
// property text format).
inline constexpr int64_t PROP_FILE_MAX = int64_t(4) << 20;
// Reads a property file. With plain files (io NULL or PlainFileIO) only a
// regular file of at most PROP_FILE_MAX bytes is read, without waiting on a
// FIFO or device (FILE_LoadRegular). On open failure the set is cleared.
bool PROP_Load(Prop* prop, const char* path, const FileIO* io);
bool PROP_Save(const Prop* prop, const char* path, const FileIO* io);

// Escapes of the text format. Each returns the text itself when nothing needs
// changing, else the converted copy left in sb; NULL for NULL text or when
// memory runs out.
const char* PROP_LoadConvert(StrBuf* sb, const char* text);
const char* PROP_SaveConvert(StrBuf* sb, const char* text);

// Getters: strings belong to the set. Number getters parse with automatic
// base (C locale) and leave out untouched on failure.
const char* PROP_Get(const Prop* prop, const char* key);
bool PROP_GetInt(const Prop* prop, const char* key, int32_t* out);
bool PROP_GetUInt(const Prop* prop, const char* key, uint32_t* out);
bool PROP_GetLong(const Prop* prop, const char* key, int64_t* out);
// Signed 64-bit number, automatic base, surrounding white space allowed; 1/0
// (output untouched on 0).
int PROP_GetLong64(const Prop* prop, const char* key, int64_t* value);
bool PROP_GetULong(const Prop* prop, const char* key, uint64_t* out);
bool PROP_GetBool(const Prop* prop, const char* key, int32_t* out);
bool PROP_GetIntBool(const Prop* prop, const char* key, int32_t* out);
bool PROP_GetDouble(const Prop* prop, const char* key, double* out);
const char* PROP_GetComment(const Prop* prop, const char* key);

// Setters: an existing key keeps its place and comment; 0 when out of memory
// (the set is then as it was).
bool PROP_Set(Prop* prop, const char* key, const char* value);
bool PROP_SetInt(Prop* prop, const char* key, int32_t value);
bool PROP_SetUInt(Prop* prop, const char* key, uint32_t value);
bool PROP_SetLong(Prop* prop, const char* key, int64_t value);
// Writes "%lld" of the value; an existing entry keeps its place. 1/0.
int PROP_SetLong64(Prop* prop, const char* key, int64_t value);
bool PROP_SetULong(Prop* prop, const char* key, uint64_t value);
bool PROP_SetBool(Prop* prop, const char* key, bool value);
bool PROP_SetDouble(Prop* prop, const char* key, double value);
// Sets (NULL: removes) a key's comment, adding the key with "" when absent.
// A comment that holds a line end is refused: it could not be read back.
bool PROP_SetComment(Prop* prop, const char* key, const char* comment);
bool PROP_Comment(Prop* prop, const char* text);  // appends a comment line
bool PROP_Remove(Prop* prop, const char* key);

// Copies between sets; prefix NULL takes every key.
bool PROP_Extract(Prop* destination, const char* prefix, const char* replacement, Prop* source);
bool PROP_Merge(Prop* destination, const char* prefix, Prop* source);
bool PROP_Copy(Prop* destination, Prop* source);
bool PROP_CopyAll(Prop* destination, Prop* source);
void PROP_Move(Prop* destination, Prop* source);

// Calls back for each key entry (All: every entry) in order, renumbering the
// sequences; stops at the first 0 and returns it.
bool PROP_Examine(Prop* prop, PropCB callback, void* context);
bool PROP_ExamineAll(Prop* prop, PropCB callback, void* context);

// Iterators over the key entries in order (NULL when out of memory, the
// shared empty iterator for an empty set). The first three can remove the
// entry returned last.
Iterator* PROP_Keys(Prop* prop);
Iterator* PROP_Values(Prop* prop);
Iterator* PROP_Data(Prop* prop);
Iterator* PROP_ConstKeys(const Prop* prop);
Iterator* PROP_ConstValues(const Prop* prop);
Iterator* PROP_ConstData(const Prop* prop);

extern const ItrType propKeysIterator;
extern const ItrType propValuesIterator;
extern const ItrType propDataIterator;
extern const ItrType propConstKeysIterator;
extern const ItrType propConstValuesIterator;
extern const ItrType propConstDataIterator;

// XML form: <props><p k=".." v=".." c=".."/>...</props>.
bool PROP_WriteXML(const Prop* prop, const char* root, File* out);
bool PROP_FileSaveXML(const Prop* prop, File* out);
bool PROP_SaveXML(const Prop* prop, const char* path, const FileIO* io);
// Root callback of XML_Handle: the context is the set to fill, or NULL for a
// new one.
XMLTag* PROP_RootCB(void* context, const char* name, const XMLAttr* attributes);
// End operation of the root handler: deletes a set the handler created.
bool PROP_EndRootTag(XMLTag* tag, XMLTag* parent);
// The handler's set; frees the handler.
Prop* PROP_FromTag(XMLTag* tag);
