// XML layer: escaping, the writer (plain and through the wrap filter, checked
// well-formed by xmllint and expat's xmlwf), attribute lists, the expat
// reader and XML_Handle's handler stack with its refusals and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_prop.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_xml.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// Copies the bytes out, so the result stays usable after the stream is closed. A stream with no
// data pointer yields an empty string, never a std::string built from null.
std::string Text(File* f) {
    const auto* data = static_cast<const char*>(FILE_MemData(f));
    return data ? std::string(data, size_t(FILE_MemSize(f))) : std::string();
}

// Runs a checker on the document; true when it accepts it.
bool WellFormed(const std::string& doc, const char* checker) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/xmltestXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    // A short write makes the whole check fail, even if the checker happens to accept the part
    // that reached the file.
    const bool written = write(fd, doc.data(), doc.size()) == ssize_t(doc.size());
    close(fd);
    // xmlwf reports problems on its output and exits 0; xmllint fails.
    const std::string cmd = std::string(checker) + " '" + path + "' 2>&1";
    std::string output;
    // Stays -1 when popen fails, so a checker that could not be started counts as a rejection.
    int rc = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
        // The output has been read to its end by now, so the checker cannot block on a full pipe
        // while pclose waits for it to exit.
        rc = pclose(p);
    }
    // The checker opens the file by name, so the name may go only after pclose has seen it finish.
    unlink(path);
    // Any output fails the calling test right here and shows the checker's own complaint, in
    // addition to the false result.
    EXPECT_EQ(output, "") << checker;
    return written && rc == 0 && output.empty();
}

class XmlTest : public ::testing::Test {
protected:
    void SetUp() override { TOBRA_InitModules(); }
    void TearDown() override { TOBRA_Shutdown(); }
};

// ---- Escaping ---------------------------------------------------------------

TEST_F(XmlTest, EscapeOfTheText) {
    // One buffer serves all the calls below. Each result is compared before the next call, and the
    // expected texts show that a call starts the buffer afresh instead of appending to it.
    StrBuf sb;
    STRBUF_Init(&sb);
    EXPECT_STREQ(XML_Escape(&sb, "a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
    const char* plain = "plain";
    // EXPECT_EQ on char pointers compares addresses: text with nothing to escape comes back as the
    // very same pointer. That is why a null buffer is accepted for "plain" but gives null for
    // "a&b", which needs room for the escaped copy.
    EXPECT_EQ(XML_Escape(&sb, plain), plain);
    EXPECT_EQ(XML_Escape(nullptr, plain), plain);
    EXPECT_EQ(XML_Escape(nullptr, "a&b"), nullptr);
    EXPECT_EQ(XML_Escape(&sb, nullptr), nullptr);
    EXPECT_STREQ(XML_Escape(&sb, "it's >"), "it&apos;s &gt;");
    // Line breaks and tabs must become references because an XML parser turns raw ones inside an
    // attribute value into blanks.
    EXPECT_STREQ(XML_Escape(&sb, "l1\nl2\tx\ry\x7F"), "l1&#x0A;l2&#x09;x&#x0D;y&#x7F;");
    STRBUF_Destroy(&sb);
}

TEST_F(XmlTest, EscapeKeepsUtf8AndReferencesOtherHighBytes) {
    StrBuf sb;
    STRBUF_Init(&sb);
    // Sequences of two, three and four bytes, for U+00E9, U+20AC and U+1F600. The same pointer
    // must come back, so none of them is rewritten.
    const char* utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(XML_Escape(&sb, utf8), utf8);
    EXPECT_STREQ(XML_Escape(&sb, "caf\xE9"), "caf&#xE9;");                    // Latin-1 byte
    // C0 AF would decode to 0x2F, a plain slash that needs just one byte. ED A0 80 gives 0xD800,
    // the first surrogate. Neither is valid UTF-8, so the bytes are referenced one by one.
    EXPECT_STREQ(XML_Escape(&sb, "\xC0\xAF"), "&#xC0;&#xAF;");                // overlong
    EXPECT_STREQ(XML_Escape(&sb, "\xED\xA0\x80"), "&#xED;&#xA0;&#x80;");      // surrogate
    EXPECT_STREQ(XML_Escape(&sb, "\xEF\xBF\xBE<"), "&#xEF;&#xBF;&#xBE;&lt;");  // U+FFFE
    EXPECT_STREQ(XML_Escape(&sb, "\xC3"), "&#xC3;");                           // cut short
    // Control characters XML cannot carry are refused rather than written.
    EXPECT_EQ(XML_Escape(&sb, "a\x01"), nullptr);
    EXPECT_EQ(XML_Escape2(&sb, "a\x1F<", false), nullptr);
    // With false as the last argument the line break and the stray high byte pass through
    // unchanged, while markup is still escaped and, as the line above shows, control characters
    // are still refused.
    EXPECT_STREQ(XML_Escape2(&sb, "a<\n\xE9", false), "a&lt;\n\xE9");
    STRBUF_Destroy(&sb);
}

// ---- Writer -----------------------------------------------------------------

TEST_F(XmlTest, WritesTagsAndAttributes) {
    // XML_StartTag leaves the tag unfinished so that attributes can follow, and XML_EndTag closes
    // it with "/>". The flag on the open, end and close calls decides whether a line break
    // follows: t is opened with false, so its closing tag comes directly after it.
    File* out = FILE_Mem();
    ASSERT_TRUE(XML_OpenTag(out, "root", true));
    ASSERT_TRUE(XML_StartTag(out, "p"));
    ASSERT_TRUE(XML_WriteAttr(out, "k", "a<b"));
    ASSERT_TRUE(XML_WriteIntAttr(out, "i", -3));
    ASSERT_TRUE(XML_WriteUIntAttr(out, "u", 7u));
    ASSERT_TRUE(XML_WriteI64Attr(out, "l", INT64_MIN));
    ASSERT_TRUE(XML_WriteU64Attr(out, "ul", UINT64_MAX));
    ASSERT_TRUE(XML_WriteHexAttr(out, "h", 0xBEEFu));
    ASSERT_TRUE(XML_WriteDoubleAttr(out, "d", 0.1));
    ASSERT_TRUE(XML_WriteFloatAttr(out, "f", 1.5f));
    // The ampersand is escaped here too, whatever the name suggests: x&y appears as x&amp;y in the
    // expected text, which keeps the document well-formed.
    ASSERT_TRUE(XML_WriteAttrNoEsc(out, "n", "x&y"));
    ASSERT_TRUE(XML_EndTag(out, true));
    ASSERT_TRUE(XML_OpenTag(out, "t", false));
    ASSERT_TRUE(XML_CloseTag(out, "t", true));
    ASSERT_TRUE(XML_CloseTag(out, "root", true));
    const std::string doc = Text(out);
    EXPECT_EQ(doc,
              "<root>\n<p k=\"a&lt;b\" i=\"-3\" u=\"7\" l=\"-9223372036854775808\" ul=\"18446744073709551615\" "
              "h=\"BEEF\" d=\"0.1\" f=\"1.5\" n=\"x&amp;y\"/>\n<t></t>\n</root>\n");
    EXPECT_TRUE(WellFormed(doc, "xmllint --noout"));
    EXPECT_TRUE(WellFormed(doc, "xmlwf"));
    FILE_Close(out);
}

TEST_F(XmlTest, WriterRefusesWhatXmlCannotCarry) {
    File* out = FILE_Mem();
    EXPECT_FALSE(XML_WriteAttr(out, "k", "bell\x07"));
    // The refused value leaves nothing behind in the stream, not even the attribute's name or its
    // opening quote.
    EXPECT_EQ(Text(out), "");
    EXPECT_FALSE(XML_WriteAttr(nullptr, "k", "v"));
    EXPECT_FALSE(XML_StartTag(out, nullptr));
    FILE_Close(out);
    // A stream that cannot take the bytes.
    char tiny[4];
    // The tag "<longname>" takes ten bytes and the buffer holds four, so the write has to fail and
    // the failure has to reach the caller.
    File* full = FILE_MemOut2(tiny, sizeof tiny);
    EXPECT_FALSE(XML_OpenTag(full, "longname", true));
    FILE_Close(full);
}

TEST_F(XmlTest, WrapFilterIndentsAndNeverBreaksValues) {
    File* mem = FILE_Mem();
    File* out = FILE_Wrap(mem, 2, 40);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(XML_OpenTag(out, "root", true));
    ASSERT_TRUE(XML_OpenTag(out, "inner", true));
    ASSERT_TRUE(XML_StartTag(out, "p"));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(XML_WriteAttr(out, ("attr" + std::to_string(i)).c_str(), "a value with blanks in it"));
    ASSERT_TRUE(XML_EndTag(out, true));
    ASSERT_TRUE(XML_CloseTag(out, "inner", true));
    ASSERT_TRUE(XML_CloseTag(out, "root", true));
    // The memory stream is read and closed further down, so it is detached first to let the wrap
    // filter be closed on its own.
    FILE_Detach(out);
    FILE_Close(out);
    const std::string doc = Text(mem);
    // 22 characters are "<root>" and its line break (7), the inner line with two blanks of indent
    // (10), and four blanks plus "<" (5). Each level therefore adds two blanks.
    EXPECT_EQ(doc.substr(0, 22), "<root>\n  <inner>\n    <");
    EXPECT_NE(doc.find("\n  </inner>\n</root>\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"a value with blanks in it\""), std::string::npos);
    // The tags alone account for five line breaks: two opening tags, p, and two closing tags. More
    // than six shows that the filter also broke lines between the attributes.
    EXPECT_GT(std::count(doc.begin(), doc.end(), '\n'), 6) << doc;
    EXPECT_TRUE(WellFormed(doc, "xmllint --noout"));
    EXPECT_TRUE(WellFormed(doc, "xmlwf"));
    FILE_Close(mem);
}

// ---- Property sets as XML ---------------------------------------------------

struct ValueCase {
    const char* name;
    const char* value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Without it a failing case would be printed as the raw bytes of the struct, which are
// pointers.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << test_names::Quoted(c.value); }

class XmlPropRoundTrip : public XmlTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(XmlPropRoundTrip, ValueReadsBackTheSame) {
    const char* value = GetParam().value;
    Prop* prop = PROP_Create();
    ASSERT_TRUE(PROP_Comment(prop, "head & <comment>"));
    ASSERT_TRUE(PROP_Set(prop, "key", value));
    // The value is used as a key as well, so escaping is tested in both attributes. An empty value
    // cannot serve as a key here, so "x" takes its place, and the lookup after reading back makes
    // the same choice.
    ASSERT_TRUE(PROP_Set(prop, value[0] ? value : "x", "as key"));
    File* out = FILE_Mem();
    ASSERT_TRUE(PROP_FileSaveXML(prop, out));
    const std::string doc = Text(out);
    FILE_Close(out);
    EXPECT_TRUE(WellFormed(doc, "xmllint --noout")) << doc;
    EXPECT_TRUE(WellFormed(doc, "xmlwf")) << doc;

    File* in = FILE_MemIn(doc.data(), doc.size());
    // With a null context the root callback supplies a property set of its own, which PROP_FromTag
    // fetches from the tag and this test deletes. A set passed as context is filled instead, as
    // OldFilesWithByteReferencesReadAsBefore shows.
    XMLTag* root = XML_Handle(in, "props", PROP_RootCB, nullptr);
    FILE_Close(in);
    ASSERT_NE(root, nullptr) << doc;
    Prop* back = PROP_FromTag(root);
    EXPECT_STREQ(PROP_Get(back, "key"), value) << doc;
    EXPECT_STREQ(PROP_Get(back, value[0] ? value : "x"), "as key");
    File* a = FILE_Mem();
    File* b = FILE_Mem();
    ASSERT_TRUE(PROP_Write(prop, a));
    ASSERT_TRUE(PROP_Write(back, b));
    // Compares the written form of both sets, which covers more than the two lookups above. Each
    // text is taken from its first line break on, so the first line is left out. Without any line
    // break substr would throw.
    EXPECT_EQ(Text(b).substr(Text(b).find('\n')), Text(a).substr(Text(a).find('\n')));
    FILE_Close(a);
    FILE_Close(b);
    PROP_Delete(back);
    PROP_Delete(prop);
}

// The line break case holds CR LF, which reads back intact only if both characters are written as
// references: a raw pair in an attribute would come back as one blank.
INSTANTIATE_TEST_SUITE_P(Values, XmlPropRoundTrip,
                         ::testing::Values(ValueCase{"Plain", "plain"}, ValueCase{"Empty", ""},
                                           ValueCase{"MarkupCharacters", "a<b & \"c\" 'd' >"},
                                           ValueCase{"Utf8", "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           ValueCase{"LineBreaksAndTab", "two\nlines\r\nand\ttab"},
                                           ValueCase{"LeadingAndTrailingBlanks", "  lead and trail  "},
                                           ValueCase{"LongerThanTheWrapWidth",
                                                     "a very long value that is much longer than the wrap width of "
                                                     "seventy eight columns and goes on and on"}),
                         test_names::ByName());

TEST_F(XmlTest, OldFilesWithByteReferencesReadAsBefore) {
    const std::string doc = "<props><p k=\"v\" v=\"caf&#xE9;\"/></props>";
    File* in = FILE_MemIn(doc.data(), doc.size());
    Prop* prop = PROP_Create();
    XMLTag* root = XML_Handle(in, nullptr, PROP_RootCB, prop);
    FILE_Close(in);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(PROP_FromTag(root), prop);
    // The reference names the character U+00E9, so the reader delivers its UTF-8 form, C3 A9, and
    // not the single byte E9.
    EXPECT_STREQ(PROP_Get(prop, "v"), "caf\xC3\xA9");
    PROP_Delete(prop);
}

TEST_F(XmlTest, PropertyEntriesOfEveryKind) {
    const std::string doc = "<props><p c='note'/><p/><p k='a' p='1'/><p k='b'/><p k='c' v='3' c='x&#x0A;y'/></props>";
    File* in = FILE_MemIn(doc.data(), doc.size());
    XMLTag* root = XML_Handle(in, "props", PROP_RootCB, nullptr);
    FILE_Close(in);
    ASSERT_NE(root, nullptr);
    Prop* prop = PROP_FromTag(root);
    File* out = FILE_Mem();
    ASSERT_TRUE(PROP_Write(prop, out));
    // In order: a lone c is a comment line, an empty p a blank line, the p attribute supplies the
    // value when v is absent, and a key alone gets an empty value. "c = 3 " is 6 characters, so 26
    // blanks put the comment at offset 32. The line break inside that comment comes out as a
    // blank.
    EXPECT_EQ(Text(out), "# note\n\na = 1 \nb =  \nc = 3 " + std::string(26, ' ') + "# x y\n");
    FILE_Close(out);
    PROP_Delete(prop);
}

TEST_F(XmlTest, PropertyValuesXmlCannotCarryFailTheSave) {
    Prop* prop = PROP_Create();
    // The set itself accepts the control character. It is the XML save that has to report failure.
    ASSERT_TRUE(PROP_Set(prop, "bell", "\x07"));
    File* out = FILE_Mem();
    EXPECT_FALSE(PROP_FileSaveXML(prop, out));
    FILE_Close(out);
    PROP_Delete(prop);
}

TEST_F(XmlTest, PropertyRootRefusesOtherTags) {
    const std::string doc = "<props><p k=\"a\" v=\"1\"/><q/></props>";
    File* in = FILE_MemIn(doc.data(), doc.size());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    XMLTag* root = XML_Handle(in, "props", PROP_RootCB, nullptr);
    // The message may arrive on either stream, so both captures are ended and joined. The valid p
    // before q does not rescue the read: one refused child makes the whole result null.
    const std::string said = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    FILE_Close(in);
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(said.find("PROP: Tag <q> is not a valid property tag\n"), std::string::npos);
}

// ---- Reader and handler stack -----------------------------------------------

struct Doc {
    int live = 0;                   // handlers alive
    std::vector<std::string> ended;  // "name:text" in the order elements ended
    std::vector<std::string> attrs;  // "name=value" of every element
    // Raised only in NodeEnd, so 0 after a successful read shows that ending the root is left to
    // the caller.
    int rootEnds = 0;
};

struct Node {
    // Must stay the first member: the callbacks receive an XMLTag pointer and cast it straight
    // back to the Node around it.
    XMLTag tag;
    Doc* doc;
    std::string name;
    std::wstring text;
};

bool NodeEnd(XMLTag* t, XMLTag* parent);

XMLTag* NodeStart(XMLTag* t, const char* name, const XMLAttr* attributes);

// Text can arrive in several pieces, so the search runs over all that has been collected. A "stop"
// split between two calls is still found. Returning false makes the read fail.
bool NodeChars(XMLTag* t, const wchar_t* text, int32_t length) {
    auto* n = reinterpret_cast<Node*>(t);
    n->text.append(text, size_t(length));
    return n->text.find(L"stop") == std::wstring::npos;
}

Node* NewNode(Doc* doc, const char* name, const XMLAttr* attributes) {
    // XMLTag takes its operations as start, characters, end, whereas XMLCallbacks has characters
    // in third place. The node is owned by the handler stack, or by the caller for a returned
    // root, until NodeEnd deletes it.
    auto* n = new Node{{NodeStart, NodeChars, NodeEnd}, doc, name, {}};
    for (int32_t i = 0; i < XML_AttrCount(attributes); ++i)
        doc->attrs.push_back(std::string(XML_AttrNameAt(attributes, i)) + "=" + XML_AttrValueAt(attributes, i));
    doc->live++;
    return n;
}

XMLTag* NodeStart(XMLTag* t, const char* name, const XMLAttr* attributes) {
    auto* parent = reinterpret_cast<Node*>(t);
    // Null refuses the element. No node has been made at this point, so the live count does not
    // change.
    if (std::string(name) == "bad") return nullptr;
    return &NewNode(parent->doc, name, attributes)->tag;
}

bool NodeEnd(XMLTag* t, XMLTag*) {
    auto* n = reinterpret_cast<Node*>(t);
    std::string text;
    // One question mark per wide character, so a character of two UTF-8 bytes shows up as one
    // mark, not two.
    for (wchar_t c : n->text) text += c < 0x80 ? char(c) : '?';
    n->doc->ended.push_back(n->name + ":" + text);
    if (n->name == "root") n->doc->rootEnds++;
    // Must be worked out before the delete, since the name lives in the node. The node is freed
    // even when the result is false, so a failed end must not be ended again.
    const bool ok = n->name != "failend";
    n->doc->live--;
    delete n;
    return ok;
}

XMLTag* RootCB(void* context, const char* name, const XMLAttr* attributes) {
    return &NewNode(static_cast<Doc*>(context), name, attributes)->tag;
}

// The stream is closed on success and failure alike. A root that is returned belongs to the test,
// which releases it with XML_FreeTag.
XMLTag* Handle(const std::string& doc, const char* rootName, Doc* d) {
    File* in = FILE_MemIn(doc.data(), doc.size());
    XMLTag* root = XML_Handle(in, rootName, RootCB, d);
    FILE_Close(in);
    return root;
}

TEST_F(XmlTest, HandleReturnsTheRootWithoutEndingIt) {
    Doc d;
    XMLTag* root = Handle("<?xml version='1.0'?>\n<root a='1' b=\"x&amp;y\"><c>hi</c><c>h\xC3\xA9llo</c></root>", "root",
                          &d);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(d.rootEnds, 0);
    EXPECT_EQ(d.live, 1);
    EXPECT_EQ(d.ended, (std::vector<std::string>{"c:hi", "c:h?llo"}));
    EXPECT_EQ(d.attrs, (std::vector<std::string>{"a=1", "b=x&y"}));
    // The wide text carries the wide count: five characters, not six bytes.
    EXPECT_EQ(reinterpret_cast<Node*>(root)->name, "root");
    // Runs the root's end operation, NodeEnd, which deletes the node and brings the live count to
    // 0.
    EXPECT_TRUE(XML_FreeTag(root, nullptr));
    EXPECT_EQ(d.live, 0);
}

TEST_F(XmlTest, CharsGetTheWideCount) {
    struct Collect {
        std::vector<std::wstring> pieces;
    } c;
    XMLCallbacks cb = {nullptr, nullptr, [](void* context, const wchar_t* text, int32_t length) {
                           static_cast<Collect*>(context)->pieces.emplace_back(text, size_t(length));
                       }};
    // Seven characters in ten bytes of UTF-8. A length counted in bytes would make the callback
    // read past the wide text.
    const std::string doc = "<r>h\xC3\xA9llo \xE2\x82\xAC</r>";
    File* in = FILE_MemIn(doc.data(), doc.size());
    ASSERT_TRUE(XML_ParseStream(in, &cb, &c));
    FILE_Close(in);
    std::wstring all;
    // The parser is free to split the text over several calls, so only the joined pieces are
    // compared.
    for (auto& p : c.pieces) all += p;
    EXPECT_EQ(all, L"h\u00e9llo \u20ac");
}

struct HandleCase {
    const char* name;
    const char* doc;
    const char* rootName;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << test_names::Quoted(c.doc); }

class XmlHandleFails : public XmlTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(XmlHandleFails, ReturnsNullAndFreesEveryHandler) {
    Doc d;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    XMLTag* root = Handle(GetParam().doc, GetParam().rootName, &d);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(root, nullptr);
    // A positive count would mean a leaked handler, a negative one a handler that was ended twice.
    EXPECT_EQ(d.live, 0);
}

// The test handlers themselves cause some failures: NodeStart refuses "bad", NodeEnd fails for
// "failend" and NodeChars stops at "stop". WrongRoot fails on the expected name, which a null
// rootName leaves unchecked. The others are not well-formed XML.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlHandleFails,
    ::testing::Values(HandleCase{"WrongRoot", "<prefs><c/></prefs>", "capture"},
                      HandleCase{"RefusedChild", "<root><c/><bad><x/><y>t</y></bad><c><d/></c></root>", nullptr},
                      HandleCase{"RefusedDeepChild", "<root><c><c><bad/></c><c/></c></root>", nullptr},
                      HandleCase{"FailedEnd", "<root><c><failend/></c><c/></root>", nullptr},
                      HandleCase{"CharsStop", "<root><c>go stop</c><c/></root>", nullptr},
                      HandleCase{"Truncated", "<root><c><d>text", nullptr},
                      HandleCase{"TruncatedTag", "<root><c a='1", nullptr},
                      HandleCase{"Mismatched", "<root><c></d></root>", nullptr},
                      HandleCase{"SecondRoot", "<root/><root/>", nullptr}, HandleCase{"Empty", "", nullptr},
                      HandleCase{"OnlySpace", "  \n", nullptr},
                      HandleCase{"Binary", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", nullptr},
                      HandleCase{"BadUtf8", "<root>\xff\xfe</root>", nullptr},
                      HandleCase{"ControlReference", "<root a='&#x01;'/>", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlTest, WrongRootIsReported) {
    Doc d;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    XMLTag* root = Handle("<prefs/>", "capture", &d);
    const std::string said = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(said.find("WARNING: invalid root tag <prefs>, expected <capture>\n"), std::string::npos) << said;
}

TEST_F(XmlTest, RefusedChildStillReadsTheWholeDocument) {
    Doc d;
    XMLTag* root = Handle("<root><c>1</c><bad><c>skipped</c></bad><c>2</c></root>", nullptr, &d);
    EXPECT_EQ(root, nullptr);
    // The first child ended normally; after the refusal nothing else was
    // handed to handlers, and the root was freed through its end operation.
    EXPECT_EQ(d.ended, (std::vector<std::string>{"c:1", "root:"}));
    EXPECT_EQ(d.live, 0);
}

TEST_F(XmlTest, DeepNestingIsHandledOrFailsCleanly) {
    const int depth = 20000;
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<c>";
        close += "</c>";
    }
    Doc d;
    XMLTag* root = Handle("<root>" + open + close + "</root>", nullptr, &d);
    ASSERT_NE(root, nullptr);
    // Exactly the c elements have ended. The root is still alive and is released by the next call.
    EXPECT_EQ(int(d.ended.size()), depth);
    XML_FreeTag(root, nullptr);
    EXPECT_EQ(d.live, 0);
    Doc t;
    // The input ends with 20000 c elements and the root still open, so the failure path has to
    // unwind that whole stack of handlers.
    EXPECT_EQ(Handle("<root>" + open, nullptr, &t), nullptr);
    EXPECT_EQ(t.live, 0);
    Doc b;
    // Here a refused element holds 20000 nested ones while as many handlers are open above it, so
    // skipping and unwinding are both tested at depth.
    EXPECT_EQ(Handle("<root>" + open + "<bad>" + open + close + "</bad>" + close + "</root>", nullptr, &b), nullptr);
    EXPECT_EQ(b.live, 0);
}

TEST_F(XmlTest, EveryTruncationFailsCleanly) {
    const std::string doc = "<?xml version='1.0'?>\n<root a='1'><c x='y&amp;z'>t\xC3\xA9xt</c><c><d>more</d></c></root>";
    // Stops one short of the full length: even a document lacking just its final ">" must fail.
    // The cuts also fall inside the two-byte character and inside the entity.
    for (size_t n = 0; n < doc.size(); ++n) {
        Doc d;
        XMLTag* root = Handle(doc.substr(0, n), nullptr, &d);
        EXPECT_EQ(root, nullptr) << n;
        EXPECT_EQ(d.live, 0) << n;
    }
    // The uncut document has to succeed, which shows that the failures above come from the cuts
    // and not from the text.
    Doc d;
    XMLTag* root = Handle(doc, nullptr, &d);
    ASSERT_NE(root, nullptr);
    XML_FreeTag(root, nullptr);
}

TEST_F(XmlTest, GarbageFailsCleanly) {
    // A fixed seed makes each run use the same bytes, so a failure can be repeated. The top byte
    // is taken because the low bits of such a generator repeat after short periods.
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        std::string junk = "<root>";
        for (int i = 0; i < 64; ++i) {
            seed = seed * 1103515245u + 12345u;
            junk += char(seed >> 24);
        }
        Doc d;
        XMLTag* root = Handle(junk, nullptr, &d);
        // Whether the junk parses does not matter. The test asks only that no handler is left over
        // either way.
        if (root) XML_FreeTag(root, nullptr);
        EXPECT_EQ(d.live, 0);
    }
}

TEST_F(XmlTest, OutOfMemoryFailsWithoutLeaks) {
    const std::string doc = "<root a='1' b='2'><c x='y'>text</c><c><d>more</d></c></root>";
    bool succeeded = false;
    // Raises the limit step by step until the read gets through, so the failure moves along the
    // allocations of the read. The bound of 200 keeps a read that never succeeds from looping
    // forever.
    for (int64_t n = 0; n < 200 && !succeeded; ++n) {
        File* in = FILE_MemIn(doc.data(), doc.size());
        ASSERT_NE(in, nullptr);
        Doc d;
        XMLTag* root;
        {
            // Covers the read alone. Opening and closing the stream stay outside, so they neither
            // use up the limit nor fail because of it.
            failalloc::Scope scope(n);
            root = XML_Handle(in, "root", RootCB, &d);
        }
        FILE_Close(in);
        if (root) {
            succeeded = true;
            // The two c elements and d have ended, but not the root.
            EXPECT_EQ(d.ended.size(), 3u);
            XML_FreeTag(root, nullptr);
        }
        EXPECT_EQ(d.live, 0) << n;
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(XmlTest, FreeTagWithoutEndUsesTheAllocator) {
    // With no end operation XML_FreeTag releases the tag itself, so the tag must come from the
    // library's allocator and not from new or the stack.
    auto* tag = static_cast<XMLTag*>(MEM_Alloc0(sizeof(XMLTag)));
    EXPECT_TRUE(XML_FreeTag(tag, nullptr));
    EXPECT_TRUE(XML_FreeTag(nullptr, nullptr));
    // This tag is on the stack. Having XML_DontFreeTagCB as its end operation keeps XML_FreeTag
    // from releasing it.
    XMLTag fixed = {nullptr, nullptr, XML_DontFreeTagCB};
    EXPECT_TRUE(XML_FreeTag(&fixed, nullptr));
}

// ---- Attribute lists --------------------------------------------------------

TEST_F(XmlTest, AttributeListsAreLookedUpCopiedAndFreed) {
    struct Keep {
        XMLAttr* copy = nullptr;
    } keep;
    XMLCallbacks cb = {[](void* context, const char*, const XMLAttr* a) {
                           auto* k = static_cast<Keep*>(context);
                           // Cloned so the list can be examined after the parse is over. The check
                           // keeps a further element from overwriting the first clone and leaking
                           // it.
                           if (!k->copy) k->copy = XML_AttrClone(a);
                       },
                       nullptr, nullptr};
    const std::string doc = "<r a='1' b='' c='x&lt;y'/>";
    File* in = FILE_MemIn(doc.data(), doc.size());
    ASSERT_TRUE(XML_ParseStream(in, &cb, &keep));
    FILE_Close(in);
    XMLAttr* a = keep.copy;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(XML_AttrCount(a), 3);
    EXPECT_STREQ(XML_AttrValue(a, "c"), "x<y");
    EXPECT_STREQ(XML_AttrNameAt(a, 1), "b");
    EXPECT_STREQ(XML_AttrValueAt(a, 1), "");
    // Index 3 is one past the end of three attributes and gives null, unlike the empty value at
    // index 1.
    EXPECT_EQ(XML_AttrValueAt(a, 3), nullptr);
    EXPECT_EQ(XML_AttrValue(a, "zz"), nullptr);
    EXPECT_TRUE(XML_MatchAttr(a, "a", "1"));
    EXPECT_FALSE(XML_MatchAttr(a, "a", "2"));
    // A null value asks for the attribute to be absent: it matches the missing zz but not the
    // present a.
    EXPECT_TRUE(XML_MatchAttr(a, "zz", nullptr));
    EXPECT_FALSE(XML_MatchAttr(a, "a", nullptr));
    XMLAttr copy = {};
    ASSERT_TRUE(XML_AttrCopy(&copy, a));
    // The source is deleted before the copy is read, which shows that the copy holds its own
    // strings.
    XML_AttrDelete(a);
    EXPECT_STREQ(XML_AttrValue(&copy, "a"), "1");
    {
        failalloc::Scope scope(0);
        XMLAttr other = {};
        EXPECT_FALSE(XML_AttrCopy(&other, &copy));
        // A failed copy leaves the target empty, so there is nothing to destroy.
        EXPECT_EQ(other.count, 0);
    }
    ASSERT_TRUE(XML_AttrCopy(&copy, &xmlEmptyAttr));
    EXPECT_EQ(XML_AttrCount(&copy), 0);
    XML_AttrDestroy(&copy);
    EXPECT_EQ(XML_AttrCount(&xmlEmptyAttr), 0);
    XML_AttrDelete(&xmlEmptyAttr);  // never freed
    // The shared empty list is refused as a target, since filling it would change it for all its
    // users.
    EXPECT_FALSE(XML_AttrCopy(&xmlEmptyAttr, &copy));
}

TEST_F(XmlTest, ParseFileReadsAFileAndRefusesAMissingOne) {
    // With no callbacks set, the parse just reports whether the file could be read and is
    // well-formed.
    XMLCallbacks cb = {nullptr, nullptr, nullptr};
    char path[] = "/tmp/xmlfileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string doc = "<r/>";
    ASSERT_EQ(write(fd, doc.data(), doc.size()), ssize_t(doc.size()));
    close(fd);
    EXPECT_TRUE(XML_ParseFile(path, &cb, nullptr));
    unlink(path);
    // The same path has just succeeded, so the missing file is what makes this call fail.
    EXPECT_FALSE(XML_ParseFile(path, &cb, nullptr));
}

TEST_F(XmlTest, SaveXMLWritesAFileThatReadsBack) {
    char dir[] = "/tmp/xmlsaveXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/set.xml";
    Prop* prop = PROP_Create();
    ASSERT_TRUE(PROP_Set(prop, "a", "1"));
    ASSERT_TRUE(PROP_SaveXML(prop, path.c_str(), nullptr));
    File* in = FILE_Open(path.c_str(), "r", nullptr);
    ASSERT_NE(in, nullptr);
    XMLTag* root = XML_Handle(in, "props", PROP_RootCB, nullptr);
    FILE_Close(in);
    ASSERT_NE(root, nullptr);
    Prop* back = PROP_FromTag(root);
    EXPECT_STREQ(PROP_Get(back, "a"), "1");
    PROP_Delete(back);
    PROP_Delete(prop);
    // The directory still contains set.xml, so its contents have to be removed along with it.
    FILE_RmDir(dir, true);
}

}  // namespace
