// Runs the widget tests inside the program's own application object, on
// Qt's offscreen platform unless another one is asked for.
#include "OndrapelApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    OndrapelApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
