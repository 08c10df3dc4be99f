// The yardstick for the start-up benchmark: an empty Qt window of the main
// window's size and place, with nothing behind it.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setGeometry(192, 107, 870, 541);
    window.show();
    return application.exec();
}
