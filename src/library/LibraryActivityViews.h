#pragma once

#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace orvella {

class LibraryElidedLabel;
class LibraryTaskProgress;
class LibraryView;

// The speaker analysis' failure: a red warning with the error and "OK", which clears it.
// Shown only while the model has an analysis error and no analysis runs.
class LibraryFailureRow : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryFailureRow(LibraryView &window, QWidget *parent = nullptr);
    void refresh();

private:
    LibraryView &m_window;
    // The symbol is drawn when the row is first shown: most windows never show it, and the
    // first symbol drawn reads the icon theme, which a window opened at launch would wait for.
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
};

// The activity dock at the bottom of the sidebar, by footer phase: nothing while hidden; the
// docked strip while work runs, the completed title, or the failure row. Its rows are made
// when it is first shown.
class LibraryActivityDock : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryActivityDock(LibraryView &window, QWidget *parent = nullptr);
    void refresh();

private:
    void buildRows();

    LibraryView &m_window;
    QStackedWidget *m_rows = nullptr;
    LibraryTaskProgress *m_progress = nullptr;
    LibraryElidedLabel *m_completed = nullptr;
    LibraryFailureRow *m_failure = nullptr;
};

// The footer under the content column's list: while the sidebar is hidden, the running work
// (compact) or the failure row, each made when first shown; then the counts of the list.
class LibraryStatusFooter : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryStatusFooter(LibraryView &window, QWidget *parent = nullptr);
    void refresh();
    void setVisible(bool visible) override;

private:
    void refreshText();

    LibraryView &m_window;
    QHBoxLayout *m_row = nullptr;
    LibraryTaskProgress *m_progress = nullptr;
    LibraryFailureRow *m_failure = nullptr;
    LibraryElidedLabel *m_text = nullptr;
    // The counts changed while the footer was hidden: they are written when it shows.
    bool m_textStale = false;
};

// The banner shown while audio files are dragged over the window.
class LibraryImportDropBanner : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryImportDropBanner(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace orvella
