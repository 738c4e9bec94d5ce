// Entry of the firmware upgrade program Flashkin.
#include "mac/Flashkin/Flashkin.h"

int main(int argc, char** argv)
{
    return Flashkin_Main(argc, argv);
}
