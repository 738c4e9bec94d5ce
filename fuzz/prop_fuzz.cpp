// Fuzz target of property files: the text format (reader, escapes, the
// number getters) and its XML form. The first input byte chooses the form.
// For the text form, what is read must survive a write and a second read
// unchanged (the same keys with the same values, in the same order), and a
// second write must give the text of the first.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_print.h"
#include "tobra/s_prop.h"
#include "tobra/s_xml.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool Collect(const PropData* d, void* context) {
    static_cast<Pairs*>(context)->emplace_back(d->key, d->value);
    return true;
}

Pairs KeysAndValues(Prop* p) {
    Pairs pairs;
    PROP_Examine(p, Collect, &pairs);
    return pairs;
}

// The getters parse every value as the programs do.
void GetEveryNumber(const Prop* p, const Pairs& pairs) {
    for (const auto& kv : pairs) {
        int32_t i;
        uint32_t u;
        int64_t l;
        uint64_t ul;
        double d;
        PROP_GetInt(p, kv.first.c_str(), &i);
        PROP_GetUInt(p, kv.first.c_str(), &u);
        PROP_GetLong(p, kv.first.c_str(), &l);
        PROP_GetULong(p, kv.first.c_str(), &ul);
        PROP_GetBool(p, kv.first.c_str(), &i);
        PROP_GetDouble(p, kv.first.c_str(), &d);
    }
}

std::string Write(const Prop* p) {
    File* out = FILE_Mem();
    if (!PROP_Write(p, out)) std::abort();
    std::string text(static_cast<const char*>(FILE_MemData(out)), size_t(FILE_MemSize(out)));
    FILE_Close(out);
    return text;
}

bool Read(Prop* p, const std::string& text) {
    File* in = FILE_MemIn(text.data(), text.size());
    const bool ok = PROP_Read(p, in);
    FILE_Close(in);
    return ok;
}

void TextForm(const uint8_t* data, size_t size) {
    Prop* first = PROP_Create();
    File* in = FILE_MemIn(data, size);
    PROP_Read(first, in);  // a key line without separator stops it, keeping what was read
    FILE_Close(in);
    const Pairs pairs = KeysAndValues(first);
    GetEveryNumber(first, pairs);

    const std::string text = Write(first);
    Prop* second = PROP_Create();
    if (!Read(second, text)) std::abort();  // everything written has its separator
    if (KeysAndValues(second) != pairs) std::abort();
    if (Write(second) != text) std::abort();
    PROP_Delete(second);
    PROP_Delete(first);
}

void XmlForm(const uint8_t* data, size_t size) {
    File* in = FILE_MemIn(data, size);
    XMLTag* root = XML_Handle(in, "props", PROP_RootCB, nullptr);
    FILE_Close(in);
    if (!root) return;
    Prop* p = PROP_FromTag(root);
    GetEveryNumber(p, KeysAndValues(p));
    File* out = FILE_Mem();
    PROP_FileSaveXML(p, out);
    FILE_Close(out);
    PROP_Delete(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        TOBRA_Init();
        PRINT_SetMask(0);
        return true;
    }();
    (void)started;
    if (size < 1) return 0;
    const bool xml = data[0] & 1;
    if (xml)
        XmlForm(data + 1, size - 1);
    else
        TextForm(data + 1, size - 1);
    return 0;
}
