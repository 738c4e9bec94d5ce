// The firmware upgrade program: it finds the boards whose firmware must be
// upgraded and runs the upgrade wizard over them; with "--silent-check" as
// its first argument it opens no window when no board needs an upgrade.
#pragma once

// Whether the run is a silent check ("--silent-check" as the first of at
// least two arguments, the program's name counted).
bool Flashkin_IsSilentCheck(int argc, char** argv);
// The program: starts the client library, finds the boards, runs the wizard
// (main bundle "org.halcyx.Flashkin") unless the check is silent and no
// board needs an upgrade, stops the library. The application's exit code, 0
// when it did not run.
int Flashkin_Main(int argc, char** argv);
