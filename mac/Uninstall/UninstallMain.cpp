// Entry of the uninstaller Uninstall.
#include "mac/Uninstall/UninstallApp.h"

int main(int argc, char** argv)
{
    return Uninstall_Main(argc, argv);
}
