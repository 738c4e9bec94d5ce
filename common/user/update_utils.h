// The update check below the user interface: the query to the update server,
// the choice of the answer's values for the running system, and the small
// response record; versions are parsed and compared here too.
#pragma once

#include <cstddef>
#include <cstdint>

struct Prop;

struct ZetUpdateVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
};

// The application's own version.
extern const ZetUpdateVersion zetCurrentVersion;

// Status of a response.
inline constexpr uint32_t UPDATE_STATUS_NONE = 0;        // no answer
inline constexpr uint32_t UPDATE_STATUS_UP_TO_DATE = 1;
inline constexpr uint32_t UPDATE_STATUS_AVAILABLE = 2;

// Defaults of the settings a request carries.
inline constexpr const char* UPDATE_DEFAULT_SERVER = "https://www.norvane.com";
inline constexpr const char* UPDATE_DEFAULT_DOWNLOAD_PAGE = "https://www.norvane.com/download";
// The file that holds the machine's identity (its first line).
inline constexpr const char* UPDATE_MACHINE_ID_FILE = "/etc/machine-id";
inline constexpr const char* UPDATE_QUERY_PATH = "/products/checkupdates.php";
inline constexpr const char* UPDATE_OS_TAG = "MacOSX-i386";

struct ZetUpdateReq;
struct ZetUpdateResp;

// The operating-system descriptor of the query and the answer keys.
struct ZetUpdateOS {
    const char* tag;  // UPDATE_OS_TAG
    int32_t major;
    int32_t minor;
};

// ---- Requests --------------------------------------------------------------

ZetUpdateReq* UPDATE_CreateReq(uint32_t productId, const char* serial, int manual);
void UPDATE_DeleteReq(ZetUpdateReq* req);
void UPDATE_CancelReq(ZetUpdateReq* req);
const char* UPDATE_Serial(ZetUpdateReq* req);
uint32_t UPDATE_Pid(ZetUpdateReq* req);
int UPDATE_Manual(ZetUpdateReq* req);

// Settings of a request, to be given before UPDATE_Request: the update
// server's address (scheme, host and optional port, no path; http or https
// only, any other is refused with 0 and the setting kept), the default
// download page, and the machine id whose MD5 the query sends as "i" (an
// empty id sends 32 "0" digits). NULL restores the default; the machine id's
// default is the machine's own identity (UPDATE_ReadMachineId of
// UPDATE_MACHINE_ID_FILE). 1/0.
int UPDATE_SetServer(ZetUpdateReq* req, const char* server);
int UPDATE_SetDownloadPage(ZetUpdateReq* req, const char* url);
int UPDATE_SetMachineId(ZetUpdateReq* req, const char* machineId);

// Reads the machine's identity from the file: its first line without the
// line end, at most size - 1 bytes; "" (and 0) when the file is missing,
// unreadable or its first line is empty. 1 when an identity was read.
int UPDATE_ReadMachineId(const char* path, char* out, size_t size);

// The full query URL of the request, malloc'ed (free with std::free), or NULL.
char* UPDATE_QueryURL(ZetUpdateReq* req);

// Runs the whole check and blocks; NULL when the server cannot be reached,
// the answer cannot be read or is longer than a few KiB, the transfer takes
// longer than the URL streams' total time-out (FILE_SetURLTotalTimeout), or
// the request was cancelled. UPDATE_CancelReq, from any thread, aborts a
// transfer under way.
ZetUpdateResp* UPDATE_Request(ZetUpdateReq* req);

// ---- Responses -------------------------------------------------------------

uint32_t UPDATE_GetStatus(const ZetUpdateResp* resp);
const char* UPDATE_GetURL(const ZetUpdateResp* resp);
const char* UPDATE_GetAction(const ZetUpdateResp* resp);
const ZetUpdateVersion* UPDATE_GetAvailableVersion(const ZetUpdateResp* resp);
void UPDATE_DeleteResp(ZetUpdateResp* resp);

// ---- Versions --------------------------------------------------------------

int UPDATE_ParseVersion(const char* text, ZetUpdateVersion* version);
int32_t UPDATE_CompareVersions(const ZetUpdateVersion* a, const ZetUpdateVersion* b);

// ---- Internals, open for tests ---------------------------------------------

// Reads the running system's version into os (major and minor, 0 when
// unknown) through the provider; the default provider reads the kernel
// release. A provider answers 1 and fills both numbers, or 0.
typedef int (*UpdateOSVersionProvider)(int32_t* major, int32_t* minor);
UpdateOSVersionProvider UPDATE_SetOSVersionProvider(UpdateOSVersionProvider provider);  // returns the old one
void UPDATE_GetOSVersion(ZetUpdateOS* os);

// Percent-encodes every byte but letters, digits, "-", ".", "_" and "~"
// into out (malloc'ed); NULL when out of memory.
char* UPDATE_Escape(const char* text);
const char* UPDATE_GetValue(Prop* prop, const ZetUpdateOS* os, const char* name);
// Builds a response; a URL that is not http or https gives the download page.
ZetUpdateResp* UPDATE_CreateResp(const ZetUpdateVersion* version, const char* url, const char* chkid,
                                 const char* act, const char* downloadPage);
int UPDATE_MatchNumber(const char* pattern, int32_t number);
int32_t UPDATE_CountChars(const char* text, char ch);
int UPDATE_VectorCompareKeys(const char* a, const char* b);
// 1 when the URL's scheme is http or https (ignoring case).
int UPDATE_IsWebURL(const char* url);
