// Kernel kit services: personality dictionaries with the host's
// configuration text, and the service life cycle a bus drives (init, attach,
// probe, start, message, terminate, stop, detach, open and close, interrupts).
#include "platform/kern/kern_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Dictionaries

namespace {

enum ValueKind { kBool, kNumber, kString, kDictionary };

// One entry of a dictionary. `kind` says which of the other fields counts. When `d` is set the
// entry owns one reference to it, given back by the destructor, so erasing an entry lets go of its
// nested dictionary. Copying is forbidden because two copies would release the same reference
// twice.
struct Value {
    ValueKind kind = kBool;
    bool b = false;
    int64_t n = 0;
    std::string s;
    KernDictionary* d = nullptr;

    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value()
    {
        if (d) d->release();
    }
};

// Limits of the text parser; the setters don't check them. A text of exactly 1048576 bytes still
// passes, and kMaxKey counts the whole dotted key, not one name of it.
constexpr size_t kMaxText = 1u << 20;
constexpr int kMaxDepth = 8;
constexpr size_t kMaxKey = 255;

} // namespace

struct KernDictionary::Impl {
    std::map<std::string, Value> entries;

    // The entry for `key`, made empty; NULL when memory is short.
    Value* fresh(const char* key)
    {
        if (!key || !*key) return nullptr;
        try {
            // Erasing first makes the new entry start from defaults and releases a dictionary the
            // old value held, so a setter needs to fill in just its own field.
            entries.erase(key);
            return &entries[key];
        } catch (...) {
            return nullptr;
        }
    }
    const Value* find(const char* key, ValueKind kind) const
    {
        if (!key) return nullptr;
        auto it = entries.find(key);
        // An entry of another kind counts as missing; nothing is converted, so getNumber on a
        // string entry returns false.
        return it != entries.end() && it->second.kind == kind ? &it->second : nullptr;
    }
};

// A constructor can't report failure here, so a failed allocation leaves impl_ null for create()
// to find.
KernDictionary::KernDictionary() : impl_(new (std::nothrow) Impl) {}
KernDictionary::~KernDictionary() { delete impl_; }

KernDictionary* KernDictionary::create()
{
    auto* d = new (std::nothrow) KernDictionary;
    if (d && !d->impl_) {
        d->release();
        return nullptr;
    }
    return d;
}

// The result is borrowed: no reference is taken for the caller, and the entry's own goes when the
// key is set again or removed.
KernDictionary* KernDictionary::getDictionary(const char* key) const
{
    const Value* v = impl_->find(key, kDictionary);
    return v ? v->d : nullptr;
}

bool KernDictionary::getBool(const char* key, bool* value) const
{
    const Value* v = impl_->find(key, kBool);
    // `*value` is written only on success, so a caller can load it with a default first. A null
    // `value` just tests for the key.
    if (v && value) *value = v->b;
    return v != nullptr;
}

bool KernDictionary::getNumber(const char* key, int64_t* value) const
{
    const Value* v = impl_->find(key, kNumber);
    if (v && value) *value = v->n;
    return v != nullptr;
}

const char* KernDictionary::getString(const char* key) const
{
    const Value* v = impl_->find(key, kString);
    // Points into the entry's own string, so it is good only until the key is set again or
    // removed.
    return v ? v->s.c_str() : nullptr;
}

bool KernDictionary::has(const char* key) const { return key && impl_->entries.count(key) != 0; }

const char* KernDictionary::keyAt(int index) const
{
    // Keys come in the map's sorted order, not in the order they were set, and each call walks
    // from the start. Adding or removing a key can shift the index of others.
    if (index < 0 || size_t(index) >= impl_->entries.size()) return nullptr;
    auto it = impl_->entries.begin();
    std::advance(it, index);
    return it->first.c_str();
}
int KernDictionary::count() const { return int(impl_->entries.size()); }

bool KernDictionary::setBool(const char* key, bool value)
{
    Value* v = impl_->fresh(key);
    if (!v) return false;
    v->kind = kBool;
    v->b = value;
    return true;
}

bool KernDictionary::setNumber(const char* key, int64_t value)
{
    Value* v = impl_->fresh(key);
    if (!v) return false;
    v->kind = kNumber;
    v->n = value;
    return true;
}

bool KernDictionary::setString(const char* key, const char* value)
{
    Value* v = impl_->fresh(key);
    if (!v) return false;
    v->kind = kString;
    try {
        // Null is stored as an empty string. If the copy fails, the entry fresh() has just made is
        // erased again, so no half-set value stays behind.
        v->s = value ? value : "";
    } catch (...) {
        impl_->entries.erase(key);
        return false;
    }
    return true;
}

bool KernDictionary::setDictionary(const char* key, KernDictionary* value)
{
    // Refused before fresh() runs, so a null value leaves an existing entry as it was.
    if (!value) return false;
    Value* v = impl_->fresh(key);
    if (!v) return false;
    v->kind = kDictionary;
    value->retain();
    v->d = value;
    return true;
}

void KernDictionary::remove(const char* key)
{
    if (key) impl_->entries.erase(key);
}

namespace {

void SetError(char* error, size_t size, int line, const char* why)
{
    if (error && size) snprintf(error, size, "line %d: %s", line, why);
}

bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Strips blanks at both ends and a carriage return at the end only, so lines ending in CR LF parse
// like those ending in LF.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
    return s.substr(b, e - b);
}

// Parses one value; false with `why` set when it is malformed.
bool ParseValue(const std::string& text, Value* out, const char** why)
{
    if (text == "true" || text == "false") {
        out->kind = kBool;
        out->b = text == "true";
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        std::string s;
        size_t i = 1;
        for (;; i++) {
            if (i >= text.size()) {
                *why = "unterminated string";
                return false;
            }
            const char c = text[i];
            // Leaves `i` on the closing quote. A '#' before it belongs to the string, one after it
            // starts a comment: "a#b" # note gives a#b.
            if (c == '"') break;
            if (c == '\\') {
                if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
                    *why = "bad escape in string";
                    return false;
                }
                s += text[++i];
            } else {
                s += c;
            }
        }
        const std::string rest = Trim(text.substr(i + 1));
        if (!rest.empty() && rest[0] != '#') {
            *why = "text after the string";
            return false;
        }
        out->kind = kString;
        out->s = std::move(s);
        return true;
    }
    // A number, possibly followed by a comment.
    std::string t = text;
    const size_t hash = t.find('#');
    if (hash != std::string::npos) t = Trim(t.substr(0, hash));
    bool negative = false;
    size_t i = 0;
    if (i < t.size() && t[i] == '-') {
        negative = true;
        i++;
    }
    int base = 10;
    // Needs at least one character after the prefix. A bare "0x" therefore stays decimal and is
    // refused at the 'x', while "-0x10" gives -16.
    if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches an empty value, one that was only a comment, and a lone '-'.
    if (i >= t.size()) {
        *why = "missing or unknown value";
        return false;
    }
    uint64_t magnitude = 0;
    for (; i < t.size(); i++) {
        const char c = t[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            *why = "missing or unknown value";
            return false;
        }
        // Tests for overflow before multiplying, as the wrapped result could look valid. In base
        // 10 with magnitude 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit
        // 6 lowers the quotient to ...160 and is refused.
        if (magnitude > (UINT64_MAX - uint64_t(digit)) / uint64_t(base)) {
            *why = "number out of range";
            return false;
        }
        magnitude = magnitude * uint64_t(base) + uint64_t(digit);
    }
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (magnitude > limit) {
        *why = "number out of range";
        return false;
    }
    out->kind = kNumber;
    // Negates while still unsigned, since negating INT64_MIN's magnitude as a signed number would
    // overflow. For 5, 0 - 5 wraps to 2^64 - 5, which converts to -5.
    out->n = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

} // namespace

namespace {

// The text's dictionary; with `keysOnce`, a key given a second time is an
// error rather than replacing the first.
KernDictionary* ParseText(const char* text, char* error, size_t errorSize, bool keysOnce)
{
    if (!text) {
        SetError(error, errorSize, 0, "no text");
        return nullptr;
    }
    // Looks at most one byte past the limit, enough to tell that the text is too long without
    // scanning all of it.
    const size_t length = strnlen(text, kMaxText + 1);
    if (length > kMaxText) {
        SetError(error, errorSize, 0, "text longer than 1 MiB");
        return nullptr;
    }
    KernDictionary* root = KernDictionary::create();
    if (!root) {
        SetError(error, errorSize, 0, "out of memory");
        return nullptr;
    }
    try {
        int lineNo = 0;
        size_t pos = 0;
        while (pos < length) {
            size_t end = pos;
            while (end < length && text[end] != '\n') end++;
            const std::string line = Trim(std::string(text + pos, end - pos));
            // Steps over the newline. After a last line without one, `pos` ends beyond `length`,
            // which also stops the loop.
            pos = end + 1;
            // Blank and comment lines count too, so that reported numbers match the text.
            lineNo++;
            if (line.empty() || line[0] == '#') continue;

            // The first '=' splits the line, so a string value may contain more of them.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                SetError(error, errorSize, lineNo, "expected key = value");
                root->release();
                return nullptr;
            }
            const std::string key = Trim(line.substr(0, eq));
            const char* why = nullptr;
            if (key.empty() || key.size() > kMaxKey) why = "bad key";
            std::string names[kMaxDepth];
            int depth = 0;
            // Splits the key at its dots. The loop runs one step past the end so that the last
            // name gets the same empty check: "a..b", ".a" and "a." are all bad keys. For "a.b.c"
            // it leaves depth at 2, the index of the leaf. Eight names fit; the dot before a ninth
            // sets `why`, which stops the loop before names[8] is touched.
            for (size_t i = 0; !why && i <= key.size(); i++) {
                if (i == key.size() || key[i] == '.') {
                    if (names[depth].empty()) why = "bad key";
                    else if (i < key.size() && ++depth == kMaxDepth) why = "key nested too deep";
                } else if (IsNameChar(key[i])) {
                    names[depth] += key[i];
                } else {
                    why = "bad key";
                }
            }
            Value parsed;
            // Parsed before the tree is touched, so a malformed value creates no dictionaries. The
            // result can be ignored because failure also sets `why`.
            if (!why) ParseValue(Trim(line.substr(eq + 1)), &parsed, &why);
            KernDictionary* dict = root;
            // Walks down to the leaf's dictionary, creating those not there yet. "a.b = 1" and
            // "a.c = 2" thus end up in the same `a`.
            for (int i = 0; !why && i < depth; i++) {
                KernDictionary* child = dict->getDictionary(names[i].c_str());
                if (!child) {
                    // getDictionary() also gives null for an entry of another kind. Without this
                    // test "a = 1" followed by "a.b = 2" would silently replace the number.
                    if (dict->has(names[i].c_str())) {
                        why = "key below a value that is not a dictionary";
                        break;
                    }
                    child = KernDictionary::create();
                    if (!child || !dict->setDictionary(names[i].c_str(), child)) why = "out of memory";
                    if (child) child->release(); // the parent holds it now
                }
                // If storing the child failed, the release above may have freed it. `why` is set
                // then, so the loop ends and `dict` isn't used again.
                dict = child;
            }
            if (why) {
                SetError(error, errorSize, lineNo, why);
                root->release();
                return nullptr;
            }
            const char* leaf = names[depth].c_str();
            // Also catches a plain value given to a name that already holds a dictionary: "a.b =
            // 1" then "a = 2". Without keysOnce the second line replaces the whole of `a`.
            if (keysOnce && dict->has(leaf)) {
                const std::string twice = "\"" + key + "\" is given twice";
                SetError(error, errorSize, lineNo, twice.c_str());
                root->release();
                return nullptr;
            }
            bool ok = false;
            // ParseValue yields only the first three kinds; nested dictionaries come from dotted
            // keys.
            switch (parsed.kind) {
            case kBool: ok = dict->setBool(leaf, parsed.b); break;
            case kNumber: ok = dict->setNumber(leaf, parsed.n); break;
            case kString: ok = dict->setString(leaf, parsed.s.c_str()); break;
            case kDictionary: break;
            }
            if (!ok) {
                SetError(error, errorSize, lineNo, "out of memory");
                root->release();
                return nullptr;
            }
        }
    } catch (...) {
        SetError(error, errorSize, 0, "out of memory");
        root->release();
        return nullptr;
    }
    return root;
}

} // namespace

KernDictionary* KernDictionary::parse(const char* text, char* error, size_t errorSize)
{
    // Here a later line for the same key wins; parseFile() treats it as an error.
    return ParseText(text, error, errorSize, false);
}

KernDictionary* KernDictionary::parseFile(const char* path, char* error, size_t errorSize)
{
    // Opened without waiting: a FIFO or a device in the file's place is
    // refused, not waited on.
    const int fd = path ? open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        SetError(error, errorSize, 0, "cannot open the file");
        return nullptr;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so that the file tested is the one read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetError(error, errorSize, 0, "not a regular file");
        return nullptr;
    }
    std::string text;
    char buf[8192];
    bool tooLong = false, failed = false;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        // Tested before appending, so `text` never grows past the limit, even if the file grows
        // while it is read.
        if (text.size() + size_t(n) > kMaxText) {
            tooLong = true;
            break;
        }
        text.append(buf, size_t(n));
    }
    close(fd);
    // A NUL byte is refused because ParseText stops at the first one and would silently drop the
    // rest of the file.
    if (tooLong || failed || text.find('\0') != std::string::npos) {
        SetError(error, errorSize, 0, tooLong ? "text longer than 1 MiB" : "cannot read the file");
        return nullptr;
    }
    return ParseText(text.c_str(), error, errorSize, true);
}

// ---------------------------------------------------------------------------
// Services

struct KernService::State {
    // Holds a reference from attach() until detach(), or until free() if it was never detached.
    KernService* provider = nullptr;
    KernDictionary* personality = nullptr;
    std::atomic<bool> inactive{false};
    mutable std::mutex openMutex;
    // The client that has the service open, guarded by openMutex. No reference is held; it is only
    // compared by address.
    const KernService* openClient = nullptr;
};

KernService::KernService() : state_(new State) {}
// The state is deleted in free(), not here.
KernService::~KernService() = default;

void KernService::free()
{
    if (state_) {
        if (state_->provider) state_->provider->release();
        if (state_->personality) state_->personality->release();
        delete state_;
        state_ = nullptr;
    }
    KernObject::free();
}

bool KernService::init(KernDictionary* personality)
{
    // Retained before the old one is released, so passing the same dictionary again can't destroy
    // it in between. Null just drops the old one.
    if (personality) personality->retain();
    if (state_->personality) state_->personality->release();
    state_->personality = personality;
    return true;
}

// Plain defaults: probe offers the service itself and leaves the int32_t alone, start succeeds,
// stop does nothing and message handles nothing.
KernService* KernService::probe(KernService*, int32_t*) { return this; }
bool KernService::start(KernService*) { return true; }
void KernService::stop(KernService*) {}
KernReturn KernService::message(uint32_t, KernService*, void*) { return KERN_UNSUPPORTED; }

bool KernService::terminate(uint32_t)
{
    // The exchange lets only one caller through, even when two threads terminate at once; later
    // calls return false. The flag is set before stop(), so open() already refuses clients while
    // the service is stopping.
    if (state_->inactive.exchange(true)) return false;
    if (KernService* provider = state_->provider) {
        // stop() comes first so that it runs with the provider still attached and referenced. A
        // service without a provider only becomes inactive.
        stop(provider);
        detach(provider);
    }
    return true;
}

bool KernService::attach(KernService* provider)
{
    // One provider at a time: a second attach fails until detach() has run, even for the same
    // provider.
    if (!provider || state_->provider) return false;
    provider->retain();
    state_->provider = provider;
    return true;
}

void KernService::detach(KernService* provider)
{
    // Ignores a provider that isn't the attached one, so a repeated detach can't release the
    // reference twice.
    if (!provider || state_->provider != provider) return;
    // Cleared before the release, which may drop the last reference, so state_ doesn't point to a
    // freed provider.
    state_->provider = nullptr;
    provider->release();
}

KernService* KernService::getProvider() const { return state_->provider; }
bool KernService::isInactive() const { return state_->inactive.load(); }

KernWorkLoop* KernService::getWorkLoop() const
{
    // The question climbs the chain of providers until one answers with its own work loop; a chain
    // that ends without one gives null.
    return state_->provider ? state_->provider->getWorkLoop() : nullptr;
}

const char* KernService::getName() const { return "KernService"; }

bool KernService::open(KernService* client)
{
    if (!client || isInactive()) return false;
    std::lock_guard<std::mutex> g(state_->openMutex);
    // The holder may open again, but opens aren't counted: a single close() ends them all.
    if (state_->openClient && state_->openClient != client) return false;
    state_->openClient = client;
    return true;
}

void KernService::close(KernService* client)
{
    std::lock_guard<std::mutex> g(state_->openMutex);
    // A close from a client that doesn't hold the service is ignored.
    if (client && state_->openClient == client) state_->openClient = nullptr;
}

bool KernService::isOpen(const KernService* client) const
{
    std::lock_guard<std::mutex> g(state_->openMutex);
    // With null this asks whether anyone has the service open, otherwise whether this client does.
    return client ? state_->openClient == client : state_->openClient != nullptr;
}

int KernService::errnoFromReturn(KernReturn code) const
{
    // The numbers are written out rather than taken from <cerrno>, so they don't follow the host:
    // KERN_TIMEOUT gives 60, whereas ETIMEDOUT on Linux is commonly 110. Codes not listed give 5.
    switch (code) {
    case KERN_SUCCESS: return 0;
    case KERN_NO_MEMORY: return 12;
    case KERN_BAD_ARGUMENT: return 22;
    case KERN_BUSY: return 16;
    case KERN_TIMEOUT: return 60;
    case KERN_NOT_PERMITTED: return 1;
    case KERN_UNSUPPORTED: return 45;
    case KERN_NO_DEVICE: return 6;
    default: return 5;
    }
}

// By default a service has no interrupts: these five ignore their arguments, and getInterruptType
// leaves its output unwritten.
KernReturn KernService::getInterruptType(int, int*) { return KERN_NO_INTERRUPT; }
KernReturn KernService::registerInterrupt(int, void*, KernInterruptHandler, void*) { return KERN_NO_INTERRUPT; }
KernReturn KernService::unregisterInterrupt(int) { return KERN_NO_INTERRUPT; }
KernReturn KernService::enableInterrupt(int) { return KERN_NO_INTERRUPT; }
KernReturn KernService::disableInterrupt(int) { return KERN_NO_INTERRUPT; }
