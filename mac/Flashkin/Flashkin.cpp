// The firmware upgrade program's start: the silent check, the board search,
// the wizard over the boards found and the application's run.
#include "mac/Flashkin/Flashkin.h"

#include "mac/common/FlashkinWizard/FlashkinWizard.h"
#include "mac/common/Classes/ZetStartup.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

bool Flashkin_IsSilentCheck(int argc, char** argv)
{
    return argc >= 2 && argv[1] && std::strcmp(argv[1], "--silent-check") == 0;
}

int Flashkin_Main(int argc, char** argv)
{
    const bool silent = Flashkin_IsSilentCheck(argc, argv);
    ZetStartLibraries(ZetLibraries::Local);
    int count = 0;
    ImbrexBoard** boards = FlashkinWizard_GetUpgradableBoards(&count);
    int result = 0;
    if (count > 0 || !silent) {
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.Flashkin"));
        FlashkinWizard* wizard = FlashkinWizard::upgradeWizardWithBoards(boards, count);
        if (wizard) {
            wizard->show();
            result = app.run();
            wizard->release();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } else {
            // Without its window nothing could end the application.
            std::fprintf(stderr, "Flashkin: the interface file \"FlashkinWizard\" cannot be loaded\n");
            result = 1;
        }
    }
    FlashkinWizard_FreeBoards(boards, count);
    ZetStopLibraries(ZetLibraries::Local);
    return result;
}
