// The yardsticks for the start-up benchmark: an empty Qt window of the main
// window's size and place, with nothing behind it; with --text, the same
// window showing one line in the main window's font, which costs what any
// window with text costs (fontconfig and Qt's font database).
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setGeometry(192, 107, 870, 541);
    if (application.arguments().contains(QStringLiteral("--text"))) {
        window.setFont(QFont(QStringLiteral("DejaVu Sans"), 8));
        auto* label = new QLabel(QStringLiteral("Software didático e livre"), &window);
        label->move(733, 272);
    }
    window.show();
    return application.exec();
}
