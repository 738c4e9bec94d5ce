// PCIe boards in the client library: the counted board handle ImbrexBoard,
// opened through a "norvaneboard%d" node, with the node names of its video
// and audio grabbers, raw board commands, and the process-wide registry that
// makes every opener of one board share one handle.
#pragma once

#include "grabber/imbrex.h"
#include "grabber/zet_ioctl_user.h"

#include <mutex>
#include <string>
#include <vector>

struct _ImbrexBoard {
    int32_t refCount;                 // under lock
    std::mutex lock;
    ZetHandle* node;
    char serial[32];
    char nodeName[32];                // without "/dev/"; the registry key and the board's id
    uint32_t productId;               // kind | product type
    char* productName;                // MEM_Alloc
    const char* location;
    uint32_t hash;
    std::vector<std::string> audio;   // node names of the audio grabbers
    std::vector<std::string> video;   // node names of the video grabbers
};

// The registry. Init and Deinit are not counted: Init makes the registry
// when there is none (a second Init does nothing), and the first Deinit
// ends it, however many Inits came before. Boards still open then stay
// valid and release themselves without it; opens without a registry give
// handles of their own.
void ImbrexBoard_Init();
void ImbrexBoard_Deinit();

ImbrexBoard* ImbrexBoard_OpenIndex(int index);
ImbrexBoard* ImbrexBoard_OpenDev(const char* nodeName);
ImbrexBoard* ImbrexBoard_OpenId(const char* id);
int ImbrexBoard_OpenAll(ImbrexBoard** boards, int max);
int ImbrexBoard_Count();

ImbrexBoard* ImbrexBoard_AddRef(ImbrexBoard* board);
void ImbrexBoard_ReleaseRef(ImbrexBoard* board);

const char* ImbrexBoard_GetSN(ImbrexBoard* board);
const char* ImbrexBoard_GetProductName(ImbrexBoard* board);
const char* ImbrexBoard_GetLocation(ImbrexBoard* board);
uint32_t ImbrexBoard_GetProductId(ImbrexBoard* board);
uint32_t ImbrexBoard_Hash(ImbrexBoard* board);
ZetHandle* ImbrexBoard_GetZetHandle(ImbrexBoard* board);
int ImbrexBoard_AudioCount(ImbrexBoard* board);
int ImbrexBoard_VideoCount(ImbrexBoard* board);
int ImbrexBoard_Equal(ImbrexBoard* a, ImbrexBoard* b);

Imbrexor* ImbrexBoard_OpenVideo(ImbrexBoard* board, int index);
Imbrexor* ImbrexBoard_OpenAudio(ImbrexBoard* board, int index);
Imbrexor* ImbrexBoard_OpenGrabber(const std::vector<std::string>* list, int index);

int ImbrexBoard_Ioctl(ImbrexBoard* board, uint32_t code, void* record);

// Builds a board over an open node (NULL leaves the node to the caller).
ImbrexBoard* ImbrexBoard_FromZetHandle(ZetHandle* node);
int ImbrexBoard_QueryDevNames2(ZetHandle* node, uint32_t countCode, uint32_t nameCode, std::vector<std::string>* list);

// A node name the library may join to "/dev/": 1 to maxLength characters, no
// '/'. Board nodes have names of at most 31 characters; the grabber names a
// board lists fill its 32-byte name record and may take all 32.
inline constexpr size_t IMBREXBOARD_NAME_MAX = 31;
inline constexpr size_t IMBREXBOARD_GRABBER_NAME_MAX = 32;
bool ImbrexBoard_ValidNodeName(const char* name, size_t maxLength);
