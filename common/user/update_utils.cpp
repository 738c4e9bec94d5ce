// The update check's query, the choice of the answer's values for the
// running system, the response record and version arithmetic.
#include "common/user/update_utils.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/utsname.h>

#include "common/user/s_furl.h"
#include "tobra/s_md5.h"
#include "tobra/s_mutex.h"
#include "tobra/s_parse.h"
#include "tobra/s_prop.h"

// Runs one blocking update check. A request gathers the settings, UPDATE_QueryURL turns them into
// a URL, and UPDATE_Request reads the answer into memory, parses it as properties and picks the
// values whose keys fit the running system. UPDATE_CreateResp then compares the offered version
// with the one below and copies the texts, so the response outlives both request and properties.
// The request's lock guards its stream pointer, which lets another thread cancel during the
// transfer. Settings must be in place before the check starts, and the request must stay alive
// until it returns.
const ZetUpdateVersion zetCurrentVersion = {3, 30, 3};

namespace {

constexpr uint32_t kFlagManual = 1;
constexpr uint32_t kFlagCancelled = 2;
// The longest answer read: a handful of keys. A longer one is no answer.
constexpr size_t kMaxAnswerBytes = 8 << 10;

char* CopyText(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

bool EndsWithNoCase(const char* text, const char* tail) {
    const size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && strcasecmp(text + n - m, tail) == 0;
}

bool StartsWithNoCase(const char* text, const char* head) {
    return strncasecmp(text, head, std::strlen(head)) == 0;
}

// Takes the first two numbers of the kernel release: "5.15.0-91" gives 5 and 15. Both must parse,
// or the outputs stay untouched and 0 is returned.
int DefaultOSVersion(int32_t* major, int32_t* minor) {
    utsname u{};
    if (uname(&u) != 0) return 0;
    int a = 0, b = 0;
    if (std::sscanf(u.release, "%d.%d", &a, &b) != 2) return 0;
    *major = a;
    *minor = b;
    return 1;
}

std::atomic<UpdateOSVersionProvider> g_osProvider{DefaultOSVersion};

// The machine's own identity; "" when it has none.
std::string MachineIdentity() {
    char id[64];
    // The result can be ignored, since a failed read still leaves "" in the buffer.
    UPDATE_ReadMachineId(UPDATE_MACHINE_ID_FILE, id, sizeof id);
    return id;
}

}  // namespace

struct ZetUpdateReq {
    Mutex lock;
    // Non-null only while UPDATE_Request reads the answer. Read and write it under the lock, as
    // UPDATE_CancelReq uses it from other threads.
    File* stream;
    char serial[32];
    uint32_t productId;
    // Bit 0 manual, bit 1 cancelled. Set under the lock (ordered against the
    // stream's record); read without it by the accessors, hence atomic.
    std::atomic<uint32_t> flags;
    std::string server;
    std::string downloadPage;
    std::string machineId;
};

// Made with calloc and released with free, so it must keep to plain members: a std::string here
// would never be constructed or destroyed.
struct ZetUpdateResp {
    uint32_t status;
    ZetUpdateVersion version;
    char* url;
    char* action;
};

// ---- Requests ----------------------------------------------------------------

ZetUpdateReq* UPDATE_CreateReq(uint32_t productId, const char* serial, int manual) {
    ZetUpdateReq* req = nullptr;
    try {
        req = new ZetUpdateReq{};
        req->server = UPDATE_DEFAULT_SERVER;
        req->downloadPage = UPDATE_DEFAULT_DOWNLOAD_PAGE;
        req->machineId = MachineIdentity();
    } catch (...) {
        delete req;
        return nullptr;
    }
    // Until this succeeds there is no lock to destroy, so the failure path deletes the request
    // directly instead of calling UPDATE_DeleteReq.
    if (!MUTEX_Init(&req->lock)) {
        delete req;
        return nullptr;
    }
    req->stream = nullptr;
    if (serial) {
        // A serial longer than 31 bytes is cut, which leaves room for the terminator. A null
        // serial leaves the zeroed array, and the query then omits "s".
        std::strncpy(req->serial, serial, sizeof req->serial - 1);
        req->serial[sizeof req->serial - 1] = '\0';
    }
    req->productId = productId;
    req->flags.store(manual ? kFlagManual : 0);
    return req;
}

void UPDATE_DeleteReq(ZetUpdateReq* req) {
    if (!req) return;
    MUTEX_Destroy(&req->lock);
    delete req;
}

void UPDATE_CancelReq(ZetUpdateReq* req) {
    if (!req) return;
    // Flag and stream are handled under one lock, so a cancel is not lost. Either it comes first
    // and UPDATE_Request finds the flag before it publishes its stream, or it comes later and
    // finds the stream to abort. The flag is not cleared again, so a cancelled request cannot be
    // reused.
    MUTEX_Lock(&req->lock);
    req->flags.fetch_or(kFlagCancelled);
    // A transfer under way stops now, not at its time-out.
    if (req->stream) FILE_AbortURL(req->stream);
    MUTEX_Unlock(&req->lock);
}

const char* UPDATE_Serial(ZetUpdateReq* req) { return req ? req->serial : nullptr; }
uint32_t UPDATE_Pid(ZetUpdateReq* req) { return req ? req->productId : 0; }
int UPDATE_Manual(ZetUpdateReq* req) { return req && (req->flags & kFlagManual) ? 1 : 0; }

namespace {
int SetSetting(std::string* field, const char* value, const char* fallback) {
    // A failed string assignment leaves the old text in place, so a result of 0 means the setting
    // is unchanged.
    try {
        *field = value ? value : fallback;
    } catch (...) {
        return 0;
    }
    return 1;
}
}  // namespace

int UPDATE_SetServer(ZetUpdateReq* req, const char* server) {
    if (!req || (server && !UPDATE_IsWebURL(server))) return 0;
    if (!SetSetting(&req->server, server, UPDATE_DEFAULT_SERVER)) return 0;
    while (!req->server.empty() && req->server.back() == '/') req->server.pop_back();
    return 1;
}
int UPDATE_SetDownloadPage(ZetUpdateReq* req, const char* url) {
    return req ? SetSetting(&req->downloadPage, url, UPDATE_DEFAULT_DOWNLOAD_PAGE) : 0;
}
int UPDATE_SetMachineId(ZetUpdateReq* req, const char* machineId) {
    if (!req) return 0;
    if (machineId) return SetSetting(&req->machineId, machineId, "");
    try {
        req->machineId = MachineIdentity();
    } catch (...) {
        return 0;
    }
    return 1;
}

int UPDATE_ReadMachineId(const char* path, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!path) return 0;
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    size_t n = 0;
    // The room is tested before a byte is read, and n + 1 keeps the last place for the terminator:
    // a size of 64 takes at most 63 bytes. c is an int so that a 0xFF byte is not mistaken for
    // EOF.
    for (int c; n + 1 < size && (c = std::fgetc(f)) != EOF && c != '\n' && c != '\r';) out[n++] = static_cast<char>(c);
    out[n] = '\0';
    std::fclose(f);
    return n > 0 ? 1 : 0;
}

char* UPDATE_Escape(const char* text) {
    if (!text) return nullptr;
    static const char kHex[] = "0123456789ABCDEF";
    const size_t n = std::strlen(text);
    // In the worst case every byte becomes three, plus the terminator.
    auto* out = static_cast<char*>(std::malloc(3 * n + 1));
    if (!out) return nullptr;
    char* o = out;
    // The bytes are read as unsigned so that those from 0x80 up give a valid index into kHex. A
    // space (0x20) becomes "%20", and 0xE9 becomes "%E9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            *o++ = char(c);
        } else {
            *o++ = '%';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 15];
        }
    }
    *o = '\0';
    return out;
}

namespace {
// Only the value is escaped, so the key must already be fit for a URL. On failure the URL may be
// left half extended, and the caller has to drop it.
bool AppendKey(std::string* url, char separator, const char* key, const char* value) {
    char* escaped = UPDATE_Escape(value);
    if (!escaped) return false;
    try {
        url->push_back(separator);
        url->append(key);
        url->push_back('=');
        url->append(escaped);
    } catch (...) {
        std::free(escaped);
        return false;
    }
    std::free(escaped);
    return true;
}
}  // namespace

char* UPDATE_QueryURL(ZetUpdateReq* req) {
    if (!req) return nullptr;
    // "i": the machine id's MD5 in upper-case hex; 32 zeros without an id.
    uint8_t digest[MD5_DIGEST_SIZE] = {};
    char id[64] = {};
    // At most the first 63 bytes of the machine id enter the digest. With an empty id the hashing
    // is skipped and the zeroed digest is what gets printed.
    std::strncpy(id, req->machineId.c_str(), sizeof id - 1);
    if (id[0]) MD5_Digest(id, std::strlen(id), digest);
    char identity[2 * MD5_DIGEST_SIZE + 1];
    // Each call writes two digits and a terminator, which the next call overwrites. The last
    // terminator lands in the extra byte at the end of the array.
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) std::snprintf(identity + 2 * i, 3, "%02X", digest[i]);

    ZetUpdateOS os{};
    UPDATE_GetOSVersion(&os);
    char system[64], version[48], manual[4], product[16];
    std::snprintf(system, sizeof system, "%s.%d.%d", os.tag, os.major, os.minor);
    std::snprintf(version, sizeof version, "%u.%u.%u", zetCurrentVersion.major, zetCurrentVersion.minor,
                  zetCurrentVersion.micro);
    std::snprintf(manual, sizeof manual, "%d", UPDATE_Manual(req));
    std::snprintf(product, sizeof product, "%u", req->productId);

    std::string url;
    try {
        url = req->server + UPDATE_QUERY_PATH;
    } catch (...) {
        return nullptr;
    }
    if (!AppendKey(&url, '?', "i", identity) || !AppendKey(&url, '&', "o", system) ||
        !AppendKey(&url, '&', "v", version) || !AppendKey(&url, '&', "m", manual))
        return nullptr;
    // Product id 0 and an empty serial mean "not given", and their keys are left out instead of
    // being sent empty.
    if (req->productId != 0 && !AppendKey(&url, '&', "p", product)) return nullptr;
    if (req->serial[0] && !AppendKey(&url, '&', "s", req->serial)) return nullptr;
    return CopyText(url.c_str());
}

namespace {

// Reads the whole answer into *answer; false when the transfer fails or the
// answer is longer than kMaxAnswerBytes.
bool ReadAnswer(File* stream, std::string* answer) {
    char buf[1024];
    for (;;) {
        const int32_t n = FILE_Read(stream, buf, sizeof buf);
        // Failure is tested before the end of data, so that a transfer that broke off is not taken
        // for a complete short answer.
        if (n < 0 || FILE_URLFailed(stream)) return false;
        if (n == 0) return true;
        // Tested before appending, so the text never grows past the limit. An answer of exactly
        // 8192 bytes still passes.
        if (answer->size() + size_t(n) > kMaxAnswerBytes) return false;
        answer->append(buf, size_t(n));
    }
}

}  // namespace

ZetUpdateResp* UPDATE_Request(ZetUpdateReq* req) {
    if (!req || !UPDATE_IsWebURL(req->server.c_str())) return nullptr;
    char* url = UPDATE_QueryURL(req);
    if (!url) return nullptr;
    File* stream = FILE_OpenURL(url);
    std::free(url);
    if (!stream) return nullptr;

    MUTEX_Lock(&req->lock);
    // A cancel that came before or during the opening had no stream to abort, so it is caught
    // here, before any reading.
    if (req->flags & kFlagCancelled) {
        MUTEX_Unlock(&req->lock);
        FILE_Close(stream);
        return nullptr;
    }
    req->stream = stream;
    MUTEX_Unlock(&req->lock);

    ZetUpdateResp* resp = nullptr;
    std::string answer;
    bool read = false;
    try {
        read = ReadAnswer(stream, &answer);
    } catch (...) {
        read = false;
    }
    File* in = read ? FILE_MemIn(answer.data(), answer.size()) : nullptr;
    Prop* prop = in ? PROP_Create() : nullptr;
    // Any answer that parses gives a response, even without a usable version; that case counts as
    // up to date.
    if (prop && PROP_Read(prop, in)) {
        ZetUpdateOS os{};
        UPDATE_GetOSVersion(&os);
        const char* versionText = UPDATE_GetValue(prop, &os, "version");
        const char* answerUrl = UPDATE_GetValue(prop, &os, "url");
        const char* chkid = PROP_Get(prop, "chkid");
        const char* act = PROP_Get(prop, "act");
        ZetUpdateVersion version{};
        const bool haveVersion = versionText && UPDATE_ParseVersion(versionText, &version);
        resp = UPDATE_CreateResp(haveVersion ? &version : nullptr, answerUrl, chkid, act, req->downloadPage.c_str());
    }

    // The pointer is cleared under the lock before the stream is closed. In the other order, a
    // cancel in between would abort a closed stream.
    MUTEX_Lock(&req->lock);
    req->stream = nullptr;
    MUTEX_Unlock(&req->lock);
    FILE_Close(stream);
    if (in) FILE_Close(in);
    PROP_Delete(prop);
    return resp;
}

// ---- Responses ---------------------------------------------------------------

uint32_t UPDATE_GetStatus(const ZetUpdateResp* resp) { return resp ? resp->status : UPDATE_STATUS_NONE; }
const char* UPDATE_GetURL(const ZetUpdateResp* resp) { return resp ? resp->url : nullptr; }
const char* UPDATE_GetAction(const ZetUpdateResp* resp) { return resp ? resp->action : nullptr; }

// Major 0 stands for "no version", as the record is zeroed when the answer brought none. A version
// such as 0.9.1 is therefore reported as null too.
const ZetUpdateVersion* UPDATE_GetAvailableVersion(const ZetUpdateResp* resp) {
    return resp && resp->version.major != 0 ? &resp->version : nullptr;
}

void UPDATE_DeleteResp(ZetUpdateResp* resp) {
    if (!resp) return;
    std::free(resp->action);
    std::free(resp->url);
    std::free(resp);
}

int UPDATE_IsWebURL(const char* url) {
    return url && (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) ? 1 : 0;
}

ZetUpdateResp* UPDATE_CreateResp(const ZetUpdateVersion* version, const char* url, const char* chkid,
                                 const char* act, const char* downloadPage) {
    auto* resp = static_cast<ZetUpdateResp*>(std::calloc(1, sizeof(ZetUpdateResp)));
    if (!resp) return nullptr;
    if (version) {
        resp->version = *version;
        resp->status = UPDATE_CompareVersions(version, &zetCurrentVersion) > 0 ? UPDATE_STATUS_AVAILABLE
                                                                               : UPDATE_STATUS_UP_TO_DATE;
    } else {
        resp->status = UPDATE_STATUS_UP_TO_DATE;
    }
    // The answer's address is opened in the user's browser: only web pages.
    if (!UPDATE_IsWebURL(url)) {
        resp->url = CopyText(downloadPage ? downloadPage : UPDATE_DEFAULT_DOWNLOAD_PAGE);
    } else if (chkid && *chkid) {
        // The sizeof counts the literal's terminator, so n covers the whole result: a 20-byte URL
        // and a 4-byte chkid need 20 + 4 + 8 = 32 bytes.
        const size_t n = std::strlen(url) + std::strlen(chkid) + sizeof "?chkid=";
        resp->url = static_cast<char*>(std::malloc(n));
        if (resp->url) std::snprintf(resp->url, n, "%s?chkid=%s", url, chkid);
    } else {
        resp->url = CopyText(url);
    }
    // The URL is required, the action is not: a null action still gives a valid response. Thanks
    // to calloc, the fields not yet set are null and can be freed.
    if (!resp->url) {
        UPDATE_DeleteResp(resp);
        return nullptr;
    }
    resp->action = CopyText(act);
    return resp;
}

// ---- Versions ----------------------------------------------------------------

int UPDATE_ParseVersion(const char* text, ZetUpdateVersion* version) {
    if (!text || !version) return 0;
    *version = ZetUpdateVersion{0, 0, 0};
    if (!*text) return 0;
    uint32_t* parts[3] = {&version->major, &version->minor, &version->micro};
    int index = 0;
    const char* p = text;
    for (;;) {
        const char* end = std::strchr(p, '.');
        if (!end) end = p + std::strlen(p);
        if (end == p) return 0;
        uint64_t value = 0;
        for (const char* q = p; q < end; ++q) {
            if (*q < '0' || *q > '9') return 0;
            value = value * 10 + uint64_t(*q - '0');
            // Checked after every digit, which keeps the 64-bit value from overflowing however
            // long the text is. 4294967295 passes, 4294967296 fails.
            if (value > UINT32_MAX) return 0;
        }
        if (index < 3) *parts[index] = uint32_t(value);
        ++index;
        if (!*end) return 1;
        p = end + 1;
    }
}

// The first differing part decides. For 3.30.3 against 3.31.0 the unsigned 30 - 31 wraps and
// converts to -1, so the first version is the older.
int32_t UPDATE_CompareVersions(const ZetUpdateVersion* a, const ZetUpdateVersion* b) {
    if (a->major != b->major) return int32_t(a->major - b->major);
    if (a->minor != b->minor) return int32_t(a->minor - b->minor);
    return int32_t(a->micro - b->micro);
}

// ---- Answer keys -------------------------------------------------------------

UpdateOSVersionProvider UPDATE_SetOSVersionProvider(UpdateOSVersionProvider provider) {
    return g_osProvider.exchange(provider ? provider : DefaultOSVersion);
}

void UPDATE_GetOSVersion(ZetUpdateOS* os) {
    if (!os) return;
    os->tag = UPDATE_OS_TAG;
    os->major = 0;
    os->minor = 0;
    // The provider fills locals, so one that writes a number and then answers 0 does not disturb
    // the zeros already set.
    int32_t major = 0, minor = 0;
    if (g_osProvider.load()(&major, &minor)) {
        os->major = major;
        os->minor = minor;
    }
}

// The pattern is one number or an inclusive range with either end open: 11 matches "11", "10-12",
// "-11" and "11-", but not "12-". A second dash makes the pattern invalid.
int UPDATE_MatchNumber(const char* pattern, int32_t number) {
    if (!pattern || number < 0) return 0;
    const char* dash = std::strchr(pattern, '-');
    if (!dash) {
        int32_t n = 0;
        return PARSE_Int(pattern, &n, 0) && n == number;
    }
    if (std::strchr(dash + 1, '-')) return 0;
    const std::string low(pattern, dash), high(dash + 1);
    int32_t a = 0, b = 0;
    if (low.empty()) return PARSE_Int(high.c_str(), &b, 0) && number <= b;
    if (high.empty()) return PARSE_Int(low.c_str(), &a, 0) && number >= a;
    return PARSE_Int(low.c_str(), &a, 0) && PARSE_Int(high.c_str(), &b, 0) && number >= a && number <= b;
}

int32_t UPDATE_CountChars(const char* text, char ch) {
    if (!text) return 0;
    return int32_t(std::count(text, text + std::strlen(text), ch));
}

// A positive result means that a is the more specific key. More dots win first, then fewer dashes,
// so an exact number beats a range; next the earlier first dash, and last the text order without
// case. With the tag in front, "5.15.version" beats "5.version", which beats "4-6.version".
int UPDATE_VectorCompareKeys(const char* a, const char* b) {
    const int32_t dotsA = UPDATE_CountChars(a, '.'), dotsB = UPDATE_CountChars(b, '.');
    if (dotsA != dotsB) return dotsA - dotsB;
    const int32_t dashA = UPDATE_CountChars(a, '-'), dashB = UPDATE_CountChars(b, '-');
    if (dashA != dashB) return dashB - dashA;
    const char* firstA = std::strchr(a, '-');
    const char* firstB = std::strchr(b, '-');
    const long posA = firstA ? long(firstA - a) : long(std::strlen(a));
    const long posB = firstB ? long(firstB - b) : long(std::strlen(b));
    if (posA != posB) return posA < posB ? 1 : -1;
    return strcasecmp(a, b);
}

const char* UPDATE_GetValue(Prop* prop, const ZetUpdateOS* os, const char* name) {
    if (!prop || !os || !name) return nullptr;
    // A key has one dot with the tag alone, two with a major number and three with a minor one
    // too. A negative number in os rules out the keys that would test it.
    const int32_t maxDots = os->major < 0 ? 1 : os->minor < 0 ? 2 : 3;
    std::string suffix, prefix, common;
    try {
        suffix = std::string(".") + name;
        prefix = std::string(os->tag) + ".";
        common = "common" + suffix;
    } catch (...) {
        return nullptr;
    }
    const PropData* best = nullptr;
    const PropData* commonKey = nullptr;
    Iterator* it = PROP_Data(prop);
    while (auto* d = static_cast<const PropData*>(ITR_Next(it))) {
        if (!d->key || !EndsWithNoCase(d->key, suffix.c_str())) continue;
        if (StartsWithNoCase(d->key, prefix.c_str())) {
            const int32_t dots = UPDATE_CountChars(d->key, '.');
            if (dots > maxDots) continue;
            if (dots >= 2) {
                // The tag and the name hold no dots, so two dots leave one number between them and
                // three leave two. That is why both searches for a dot below find one.
                const char* p = d->key + prefix.size();
                const char* end = std::strchr(p, '.');
                if (!UPDATE_MatchNumber(std::string(p, end).c_str(), os->major)) continue;
                if (dots >= 3) {
                    p = end + 1;
                    end = std::strchr(p, '.');
                    if (!UPDATE_MatchNumber(std::string(p, end).c_str(), os->minor)) continue;
                }
            }
            // With ">=", of two keys that compare equal the one the iterator gives later wins.
            if (!best || UPDATE_VectorCompareKeys(d->key, best->key) >= 0) best = d;
        } else if (StartsWithNoCase(d->key, "common.") && std::strlen(d->key) == common.size()) {
            // The prefix, suffix and length tests together admit just "common." plus the name. It
            // is a fallback, used when no key of the system matches.
            commonKey = d;
        }
    }
    ITR_Delete(it);
    // The text still belongs to the properties and must be copied before PROP_Delete, as
    // UPDATE_CreateResp does for UPDATE_Request.
    if (best) return best->value;
    return commonKey ? commonKey->value : nullptr;
}
