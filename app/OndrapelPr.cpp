// Program entry: the application object, then the main window, then the
// message loop until the window closes.
#include "Ondrapel.h"
#include "OndrapelApplication.h"

int main(int argc, char** argv)
{
    OndrapelApplication application(argc, argv);
    TForm1 form1;
    return application.run(form1);
}
