// The utility library as a whole: its module start and stop, and one header
// that brings in every module's interface.
#pragma once

#include "tobra/s_def.h"
#include "tobra/s_mem.h"
#include "tobra/s_buf.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_parse.h"
#include "tobra/s_time.h"
#include "tobra/s_print.h"
#include "tobra/s_utf8.h"

// Modules that join the library over time.
#if __has_include("tobra/s_thread.h")
#include "tobra/s_thread.h"
#endif
#if __has_include("tobra/s_mutex.h")
#include "tobra/s_mutex.h"
#endif
#if __has_include("tobra/s_lock.h")
#include "tobra/s_lock.h"
#endif
#if __has_include("tobra/s_event.h")
#include "tobra/s_event.h"
#endif
#if __has_include("tobra/s_wkq.h")
#include "tobra/s_wkq.h"
#endif
#if __has_include("tobra/s_hash.h")
#include "tobra/s_hash.h"
#endif
#if __has_include("tobra/s_vector.h")
#include "tobra/s_vector.h"
#endif
#if __has_include("tobra/s_queue.h")
#include "tobra/s_queue.h"
#endif
#if __has_include("tobra/s_ring.h")
#include "tobra/s_ring.h"
#endif
#if __has_include("tobra/s_itr.h")
#include "tobra/s_itr.h"
#endif
#if __has_include("tobra/s_file.h")
#include "tobra/s_file.h"
#endif
#if __has_include("tobra/s_random.h")
#include "tobra/s_random.h"
#endif
#if __has_include("tobra/s_md5.h")
#include "tobra/s_md5.h"
#endif
#if __has_include("tobra/s_inet.h")
#include "tobra/s_inet.h"
#endif
#if __has_include("tobra/s_socket.h")
#include "tobra/s_socket.h"
#endif
#if __has_include("tobra/s_fsys.h")
#include "tobra/s_fsys.h"
#endif
#if __has_include("tobra/s_fzip.h")
#include "tobra/s_fzip.h"
#endif
#if __has_include("tobra/s_prop.h")
#include "tobra/s_prop.h"
#endif
#if __has_include("tobra/s_xml.h")
#include "tobra/s_xml.h"
#endif

// Starts MEM, THREAD, WKQ, LOCK, HASH and RANDOM in that order; each start is
// counted by its module, so a second start needs a second stop. A module
// that cannot start ends the process through TOBRA_Abort.
void TOBRA_InitModules();
void TOBRA_Init();
// Stops the same modules in reverse order.
void TOBRA_Shutdown();
// Prints "Cannot initialize <module> module, exiting..." and aborts.
[[noreturn]] void TOBRA_Abort(const char* moduleName);
