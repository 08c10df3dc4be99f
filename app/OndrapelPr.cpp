// Program entry: the application object, then the main window, then the
// message loop until the window closes.
#include "Ondrapel.h"
#include "OndrapelApplication.h"

#include <fontconfig/fontconfig.h>

#include <thread>

int main(int argc, char** argv)
{
    // Reading fontconfig's configuration is most of the cost of the first
    // text the window shows; it runs on another core while the application
    // object connects to the display.
    std::thread fontConfig([] { FcInit(); });
    OndrapelApplication application(argc, argv);
    fontConfig.join();

    TForm1 form1;
    return application.run(form1);
}
