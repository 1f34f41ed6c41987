// The yardstick of the start-up benchmark: the least a Qt Widgets program does, one empty
// window and its event loop, announcing the loop's first wait the way the program does.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QWidget>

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
    window.show();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                   [connection] {
                                       QObject::disconnect(*connection);
                                       reportEventLoopIdle();
                                   });
    return application.exec();
}
