// Privileged execution with the user's consent: our stand-in for the
// authorization services of the original platform (one right asked for with
// interaction, tools then run with the granted rights). Here one privileged
// helper program is started once, with pkexec when the caller is not root
// (pkexec asks the user through the desktop's polkit agent) and directly
// when it is, and the caller hands it requests over a socket for as long as
// it runs. What a request means is the helper's business; nothing here knows
// about grabbers or packages.
//
// The helper must be a root-owned program at a root-owned path (never a
// copy in a user-writable place: it runs as root). It is started with its
// standard input and output on one socket and first writes the line "ready";
// then it reads requests and answers each with one line. A request is a
// list of words, each written followed by a NUL byte, the list ended by an
// empty word (a second NUL); words are never empty and hold no NUL. Its answer is one line of
// text ending in '\n', at most AUTH_REPLY_MAX bytes.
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
// running helper on AUTH_OK, NULL otherwise.
AuthResult Auth_Start(const char* helperPath, const std::vector<std::string>& args, AuthHelper** out);
// Sends a request and reads the answer (without its '\n') into *reply.
// AUTH_FAILED when the helper is gone or the request cannot be sent (a word
// holding NUL); the helper is then unusable.
AuthResult Auth_Request(AuthHelper* helper, const std::vector<std::string>& words, std::string* reply);
// Closes the helper's input (which ends it), waits for it and frees it;
// NULL is accepted. Answers the helper's exit status (-1 when killed or
// unknown).
int Auth_Stop(AuthHelper* helper);

// Seams for tests and odd systems. The program that asks for consent
// (default "/usr/bin/pkexec"; NULL restores it), and whether the caller
// counts as root (-1: its effective user id decides; 0: never; 1: always).
void Auth_SetLauncher(const char* path);
void Auth_SetRunAsRoot(int mode);
