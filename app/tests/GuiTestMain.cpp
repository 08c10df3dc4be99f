// Runs the widget tests inside the program's own application object, on
// Qt's offscreen platform unless another one is asked for.
#include "OndrapelApplication.h"

#include <QtGlobal>

#include <gtest/gtest.h>

namespace {

QtMessageHandler previousHandler = nullptr;

// The form's signal-to-slot bindings are strings in its .ui file: a typo
// there only shows as a warning from QObject::connect at run time, so any
// such warning fails the test that caused it.
void failOnConnectWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg
        && (text.contains(QLatin1String("QObject::connect"))
            || text.contains(QLatin1String("No such slot"))
            || text.contains(QLatin1String("No such signal"))))
        ADD_FAILURE() << "Qt: " << text.toStdString();
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    previousHandler = qInstallMessageHandler(failOnConnectWarnings);
    OndrapelApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
