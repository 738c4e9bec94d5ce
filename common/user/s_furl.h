// URL streams: a readable File whose back-end runs one libcurl transfer on a
// worker thread and hands the body over straight into the reader's buffer.
#pragma once

#include <cstdint>

#include "tobra/s_file.h"

extern const FileIO CurlIO;

// Starts fetching the URL and returns a readable stream, or NULL. Only http
// and https are fetched (any other scheme reads as a failed transfer). When a
// user name or a password is given the transfer authenticates with
// "user:password", a missing part counting as empty. Redirections are
// followed (at most 20, to http and https only). The proxy comes from the
// standard *_proxy variables (no_proxy honoured); without one the connection
// is direct. Closing the stream aborts its transfer (within about a second
// when nothing arrives).
File* FILE_AuthURL(const char* url, const char* user, const char* password);
File* FILE_OpenURL(const char* url);

// 1 when the stream is a URL stream whose transfer ended with an error.
int FILE_URLFailed(File* f);

// Aborts the stream's transfer from any thread (the stream stays valid until
// closed): a reader waiting on it, or the next one, gets -1 (about a second
// at most when nothing arrives), and FILE_URLFailed says 1.
void FILE_AbortURL(File* f);

// Time-outs of transfers started from now on: connecting, and a transfer
// that moves less than one byte per second for the given seconds. Defaults
// 30000 ms and 60 s; values below 1 restore them.
void FILE_SetURLTimeouts(int64_t connectMilliseconds, int64_t lowSpeedSeconds);
// The longest a whole transfer started from now on may take, however
// steadily it moves. Default 60000 ms; a value below 1 restores it.
void FILE_SetURLTotalTimeout(int64_t milliseconds);
