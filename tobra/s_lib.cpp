// Start and stop of the library's modules, in dependency order, and the
// fatal exit of a module that cannot start.
#include "tobra/s_lib.h"

#include <cstdlib>

void TOBRA_InitModules() {
    MEM_InitModule();
    THREAD_InitModule();
    WKQ_InitModule();
    LOCK_InitModule();
    HASH_InitModule();
    RANDOM_InitModule();
}

void TOBRA_Init() { TOBRA_InitModules(); }

void TOBRA_Shutdown() {
    RANDOM_Shutdown();
    HASH_Shutdown();
    LOCK_Shutdown();
    WKQ_Shutdown();
    THREAD_Shutdown();
    MEM_Shutdown();
}

void TOBRA_Abort(const char* moduleName) {
    PRINT_Error("Cannot initialize %s module, exiting...\n", moduleName ? moduleName : "");
    std::abort();
}
