// The CurlIO back-end: one libcurl easy transfer per stream on a worker
// thread; the worker and the reader alternate through two manual-reset events
// so the body goes straight from libcurl into the reader's buffer.
#include "common/user/s_furl.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>

#include "tobra/s_event.h"
#include "tobra/s_thread.h"

namespace {

constexpr int64_t kDefaultConnectMs = 30000;
constexpr int64_t kDefaultLowSpeedSeconds = 60;
constexpr int64_t kDefaultTotalMs = 60000;
std::atomic<int64_t> g_connectMs{kDefaultConnectMs};
std::atomic<int64_t> g_lowSpeedSeconds{kDefaultLowSpeedSeconds};
std::atomic<int64_t> g_totalMs{kDefaultTotalMs};

struct CurlFile {
    File file;                   // first: the stream functions see a File
    ThreadId thread{};
    Event dataReady;             // the reader's request is complete
    Event request;               // a reader waits for data, or the stream closes
    char* credentials = nullptr; // "user:password" or NULL
    uint8_t* buffer = nullptr;   // reader's destination, owned by the worker while request is set
    int32_t size = 0;
    int32_t count = 0;           // bytes placed; at the end the final result (0 or -1)
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};  // FILE_AbortURL: the transfer stops, the reader gets -1
    bool failed = false;         // the reader received -1; reader's own
    std::string url;
    int64_t connectMs = kDefaultConnectMs;
    long lowSpeedSeconds = kDefaultLowSpeedSeconds;
    int64_t totalMs = kDefaultTotalMs;
};

CurlFile* AsCurl(File* f) { return f && f->io == &CurlIO ? reinterpret_cast<CurlFile*>(f) : nullptr; }

void WaitSet(Event* e) {
    while (EVENT_State(e) == 0) EVENT_Wait(e);
}

// Completes the reader's request: the reader owns buffer and count again.
void HandBack(CurlFile* s) {
    EVENT_Reset(&s->request);
    EVENT_Set(&s->dataReady);
}

size_t CurlWriteFunc(char* data, size_t size, size_t items, void* context) {
    auto* s = static_cast<CurlFile*>(context);
    const size_t total = size * items;
    if (total == 0) return 0;
    size_t placed = 0;
    while (placed < total) {
        WaitSet(&s->request);
        if (s->done.load() || s->aborted.load()) return 0;  // closing or aborted: end the transfer
        const size_t room = size_t(s->size - s->count);
        if (room == 0) return 0;
        const size_t n = std::min(room, total - placed);
        std::memcpy(s->buffer + s->count, data + placed, n);
        s->count += int32_t(n);
        placed += n;
        if (s->count == s->size) HandBack(s);
    }
    return total;
}

// Called by libcurl during the transfer, at least about once a second when
// nothing arrives: a closed or aborted stream ends it there.
int CurlProgressFunc(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* s = static_cast<const CurlFile*>(context);
    return s->done.load() || s->aborted.load() ? 1 : 0;
}

// The proxy for the URL's scheme from the environment; "" for none. Only the
// lower-case http_proxy is taken for http (the upper-case name can be set by
// a web server's request headers).
std::string ProxyFor(const std::string& url) {
    const size_t colon = url.find(':');
    std::string scheme = colon != std::string::npos && colon > 0 && colon <= 15 ? url.substr(0, colon) : "";
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto env = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v && *v ? v : nullptr;
    };
    const char* p = nullptr;
    if (scheme == "http") {
        p = env("http_proxy");
    } else if (scheme == "https" || scheme == "ftp") {
        const std::string lower = scheme + "_proxy";
        std::string upper = lower;
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        p = env(lower.c_str());
        if (!p) p = env(upper.c_str());
    } else {
        return "";
    }
    if (!p) p = env("all_proxy");
    if (!p) p = env("ALL_PROXY");
    return p ? p : "";
}

void CurlThread(void* arg) {
    auto* s = static_cast<CurlFile*>(arg);
    bool ok = false;
    if (CURL* curl = curl_easy_init()) {
        const std::string proxy = ProxyFor(s->url);
        const char* noProxy = std::getenv("no_proxy");
        if (!noProxy) noProxy = std::getenv("NO_PROXY");
        curl_easy_setopt(curl, CURLOPT_URL, s->url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" is a direct connection
        if (!proxy.empty() && noProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tobra 1.77");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteFunc);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, s);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlProgressFunc);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, s);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(s->totalMs));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(s->connectMs));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s->lowSpeedSeconds);
        if (s->credentials) curl_easy_setopt(curl, CURLOPT_USERPWD, s->credentials);
        ok = !s->aborted.load() && curl_easy_perform(curl) == CURLE_OK && !s->aborted.load();
        curl_easy_cleanup(curl);
    }
    // Hand over the end to the reader.
    WaitSet(&s->request);
    if (s->done.load()) return;
    if (s->count > 0) {
        HandBack(s);
        WaitSet(&s->request);
        if (s->done.load()) return;
    }
    s->count = ok ? 0 : -1;
    HandBack(s);
}

int32_t CurlRead(File* f, void* buffer, int32_t n) {
    CurlFile* s = AsCurl(f);
    if (!s || s->done.load()) return -1;
    if (n <= 0) return n == 0 ? 0 : -1;
    s->buffer = static_cast<uint8_t*>(buffer);
    s->size = n;
    s->count = 0;
    EVENT_Set(&s->request);
    WaitSet(&s->dataReady);
    EVENT_Reset(&s->dataReady);
    const int32_t result = s->count;
    s->buffer = nullptr;
    s->size = 0;
    if (result < 0) s->failed = true;
    if (result <= 0) s->done.store(true);
    return result;
}

int32_t CurlWrite(File*, const void*, int32_t) { return -1; }

bool CurlEof(File* f) {
    CurlFile* s = AsCurl(f);
    return !s || s->done.load();
}

bool CurlClose(File* f) {
    CurlFile* s = AsCurl(f);
    if (!s) return false;
    s->done.store(true);
    EVENT_Set(&s->request);
    return THREAD_Join(s->thread);
}

void CurlFree(File* f) {
    CurlFile* s = AsCurl(f);
    if (!s) return;
    if (s->credentials) {
        std::memset(s->credentials, 0, std::strlen(s->credentials));
        std::free(s->credentials);
    }
    EVENT_Destroy(&s->dataReady);
    EVENT_Destroy(&s->request);
    delete s;
}

}  // namespace

const FileIO CurlIO = {
    nullptr, nullptr, nullptr, CurlRead, CurlWrite, nullptr, nullptr, CurlEof, nullptr, nullptr, nullptr,
    CurlClose, CurlFree, 0,
};

void FILE_AbortURL(File* f) {
    if (CurlFile* s = AsCurl(f)) s->aborted.store(true);
}

int FILE_URLFailed(File* f) {
    CurlFile* s = AsCurl(f);
    return s && s->failed ? 1 : 0;
}

void FILE_SetURLTimeouts(int64_t connectMilliseconds, int64_t lowSpeedSeconds) {
    g_connectMs.store(connectMilliseconds > 0 ? connectMilliseconds : kDefaultConnectMs);
    g_lowSpeedSeconds.store(lowSpeedSeconds > 0 ? lowSpeedSeconds : kDefaultLowSpeedSeconds);
}

void FILE_SetURLTotalTimeout(int64_t milliseconds) {
    g_totalMs.store(milliseconds > 0 ? milliseconds : kDefaultTotalMs);
}

File* FILE_AuthURL(const char* url, const char* user, const char* password) {
    if (!url) return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto* s = new (std::nothrow) CurlFile;
    if (!s) return nullptr;
    try {
        s->url = url;
    } catch (...) {
        delete s;
        return nullptr;
    }
    s->connectMs = g_connectMs.load();
    s->lowSpeedSeconds = long(std::min<int64_t>(g_lowSpeedSeconds.load(), 86400));
    s->totalMs = std::min<int64_t>(g_totalMs.load(), 86400000);
    if (user || password) {
        const size_t u = user ? std::strlen(user) : 0, p = password ? std::strlen(password) : 0;
        s->credentials = static_cast<char*>(std::malloc(u + p + 2));
        if (!s->credentials) {
            delete s;
            return nullptr;
        }
        if (u) std::memcpy(s->credentials, user, u);
        s->credentials[u] = ':';
        if (p) std::memcpy(s->credentials + u + 1, password, p);
        s->credentials[u + p + 1] = '\0';
    }
    EVENT_Init(&s->dataReady);
    EVENT_Init(&s->request);
    if (!FILE_Init(&s->file, url, false, &CurlIO)) {
        FILE_Destroy(&s->file);
        CurlFree(&s->file);
        return nullptr;
    }
    FILE_ClrFlag(&s->file, FILE_WRITABLE);
    FILE_SetFlag(&s->file, FILE_CAN_BLOCK);
    if (!THREAD_Create(&s->thread, CurlThread, s)) {
        FILE_Destroy(&s->file);
        CurlFree(&s->file);
        return nullptr;
    }
    return &s->file;
}

File* FILE_OpenURL(const char* url) { return FILE_AuthURL(url, nullptr, nullptr); }
