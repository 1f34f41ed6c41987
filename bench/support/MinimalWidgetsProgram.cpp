// The yardstick of the start-up benchmark: the least a Qt Widgets program does, one empty
// window and its event loop, announcing the loop's first wait the way the program does.
// With `--text` the window shows one line of text: the least a program pays for laying out
// text (the font configuration and a font), which the empty window never does.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

#include <cstdio>
#include <memory>

namespace {

// Named like the program's, so that a profiler stops counting at the same point in both.
[[gnu::noinline]] void reportEventLoopIdle()
{
    std::fputs("orvella: event loop idle\n", stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(320, 200);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        (new QVBoxLayout(&window))->addWidget(new QLabel(QStringLiteral("Meeting recorder"), &window));
    window.show();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                   [connection] {
                                       QObject::disconnect(*connection);
                                       reportEventLoopIdle();
                                   });
    return application.exec();
}
