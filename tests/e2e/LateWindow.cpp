// A small window that is still being laid out when the first click comes, as a window of the
// program can be on a loaded machine: the first press anywhere in it is taken by its late layout
// (a banner appears above the rows and moves everything down) and reaches no control. The
// end-to-end harness's clicking is tested against it (test_click_retry.py).
//
//   orvella-e2e-late-window
//
// It shows the rows "First", "Second" and "Third", a button "Count" whose label below reads
// "Pressed N" after N presses, a check box "Armed" and a text field "Note". Once the layout has
// happened, a label reads "Laid out late". The field takes the first key typed into it twice, as
// a field of a loaded desktop can when the accessibility bus answers about a key too late.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Takes the first mouse press (and its release) of the application for the late layout.
class LateLayout : public QObject
{
public:
    explicit LateLayout(QWidget *banner)
        : m_banner(banner)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress && !m_laidOut) {
            m_laidOut = true;
            m_swallowRelease = true;
            m_banner->show();
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease && m_swallowRelease) {
            m_swallowRelease = false;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *m_banner;
    bool m_laidOut = false;
    bool m_swallowRelease = false;
};

// Hands the first key typed into the field to it twice.
class TwiceTypedKey : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && !m_doubled) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (auto *field = qobject_cast<QLineEdit *>(watched); field && !key->text().isEmpty()
                && key->text().at(0).isPrint()) {
                m_doubled = true;
                field->insert(key->text());
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_doubled = false;
};

void name(QWidget *widget, const QString &objectName, const QString &accessibleName)
{
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessibleName);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Late Window"));
    window.setObjectName(QStringLiteral("lateWindow"));
    auto *layout = new QVBoxLayout(&window);

    auto *banner = new QLabel(QStringLiteral("Laid out late"));
    name(banner, QStringLiteral("banner"), QStringLiteral("Laid out late"));
    banner->setMinimumHeight(160);
    banner->hide();
    layout->addWidget(banner);

    auto *rows = new QListWidget;
    name(rows, QStringLiteral("rows"), QStringLiteral("Rows"));
    rows->addItems({QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")});
    rows->setFixedHeight(90);
    layout->addWidget(rows);

    auto *count = new QPushButton(QStringLiteral("Count"));
    name(count, QStringLiteral("count"), QStringLiteral("Count"));
    layout->addWidget(count);
    auto *pressed = new QLabel(QStringLiteral("Pressed 0"));
    name(pressed, QStringLiteral("pressed"), QStringLiteral("Pressed 0"));
    layout->addWidget(pressed);
    QObject::connect(count, &QPushButton::clicked, pressed, [pressed, times = 0]() mutable {
        const auto text = QStringLiteral("Pressed %1").arg(++times);
        pressed->setText(text);
        pressed->setAccessibleName(text);
    });

    auto *armed = new QCheckBox(QStringLiteral("Armed"));
    name(armed, QStringLiteral("armed"), QStringLiteral("Armed"));
    layout->addWidget(armed);

    auto *note = new QLineEdit;
    name(note, QStringLiteral("note"), QStringLiteral("Note"));
    layout->addWidget(note);
    layout->addStretch();
    TwiceTypedKey twice;
    note->installEventFilter(&twice);

    LateLayout late(banner);
    app.installEventFilter(&late);
    window.resize(320, 480);
    window.show();
    return app.exec();
}
