// Privileged execution with the user's consent: our stand-in for
// authorization services (one right asked for with interaction, tools then
// run with the granted rights). Here one privileged
// helper program is started once, with pkexec when the caller is not root
// (pkexec asks the user through the desktop's polkit agent) and directly
// when it is, and the caller hands it requests over a socket for as long as
// it runs. What a request means is the helper's business; nothing here knows
// about grabbers or packages.
//
// The helper must be a root-owned program at a root-owned path (never a
// copy in a user-writable place: it runs as root); Auth_Start checks that
// with Auth_OpenTrusted before asking for consent. It is started with its
// standard input and output on one socket and first writes the line "ready";
// then it reads requests and answers each with one line. A request is a
// list of words, each written followed by a NUL byte, the list ended by an
// empty word (a second NUL); words are never empty and hold no NUL. Its answer is one line of
// text ending in '\n', at most AUTH_REPLY_MAX bytes.
//
// A helper that cannot serve says so instead of "ready": one line
// "refused <why>", then it ends.
//
// pkexec ends with status 126 when the user refused or dismissed the
// request and 127 when the helper could not be authorized or run; the helper
// never having said "ready" is reported as refused.
#pragma once

#include <string>
#include <vector>

struct AuthHelper;

enum AuthResult {
    AUTH_OK = 0,       // started / answered
    AUTH_DENIED = 1,   // the user refused or cancelled (the helper never ran)
    AUTH_FAILED = 2,   // the helper could not be started, or it went away
};

inline constexpr size_t AUTH_REPLY_MAX = 4096;

// Starts `helperPath` with `args` (after the program's name). *out is the
// running helper on AUTH_OK, NULL otherwise. On AUTH_FAILED, *why (when
// given) says why when that is known: the helper is not trusted
// (Auth_OpenTrusted), or the helper's own "refused ..." line.
AuthResult Auth_Start(const char* helperPath, const std::vector<std::string>& args, AuthHelper** out,
                      std::string* why = nullptr);
// Sends a request and reads the answer (without its '\n') into *reply.
// AUTH_FAILED when the helper is gone or the request cannot be sent (a word
// holding NUL); the helper is then unusable.
AuthResult Auth_Request(AuthHelper* helper, const std::vector<std::string>& words, std::string* reply);
// Closes the helper's input (which ends it), waits for it and frees it;
// NULL is accepted. Answers the helper's exit status (-1 when killed or
// unknown).
int Auth_Stop(AuthHelper* helper);

// Opens the regular file `path` (absolute, read only) for a program that
// acts as root on what the file says, and only when no one but root could
// have written it: every folder from `root` down to it is opened in turn
// without following a symbolic link (O_NOFOLLOW, O_DIRECTORY) and the file
// itself the same way and without blocking (a FIFO), and each is checked on
// the opened descriptor (fstat): owned by root or by the caller's own
// effective user (which is root when it matters), and writable by neither
// group nor others. The one exception is a folder that only root owns and
// that has the sticky bit (/tmp): others may add names to it but can neither
// rename nor remove ours, and what we open in it is checked in turn.
// `root` is "/" except for tests, which name a folder taken as given.
// Returns the descriptor (close-on-exec), or -1 with *why naming the path
// and the cause.
int Auth_OpenTrusted(const char* root, const std::string& path, std::string* why);

// Seams for tests and odd systems. The program that asks for consent
// (default "/usr/bin/pkexec"; NULL restores it), and whether the caller
// counts as root (-1: its effective user id decides; 0: never; 1: always).
void Auth_SetLauncher(const char* path);
void Auth_SetRunAsRoot(int mode);
