#pragma once

#include "core/library/LibraryActivity.h"
#include "library/LibraryActivityModel.h"

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QFrame;
class QProgressBar;
class QToolButton;

namespace orvella {

// A label that shortens its text with an ellipsis at the end instead of growing.
class LibraryElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LibraryElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString m_fullText;
};

// The small progress ring of the compact placement: a track and an arc from twelve o'clock,
// clockwise, of the share done (a still quarter without a share).
class LibraryTaskProgressRing : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryTaskProgressRing(QWidget *parent = nullptr);
    void setFraction(std::optional<double> fraction);
    // The share the arc shows: the fraction clamped to 0...1, or a quarter without one.
    double shownShare() const;
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<double> m_fraction;
};

// The running work of the library window, drawn from its activities: docked, a strip with the
// title, the cancel of the activity shown, a bar and a percentage; compact, a ring that opens
// the docked strip in a popup. Draws nothing while no activity runs. The help text lists every
// activity.
class LibraryTaskProgress : public QWidget
{
    Q_OBJECT
public:
    enum class Placement { docked, compact };

    explicit LibraryTaskProgress(Placement placement, QWidget *parent = nullptr);

    Placement placement() const { return m_placement; }
    void setActivities(const QList<core::LibraryActivity> &activities, bool importCancelAvailable,
                       bool diarizationCancelAvailable);
    const std::optional<LibraryActivityFooterSnapshot> &snapshot() const { return m_snapshot; }
    QString activityHelp() const { return libraryActivityHelp(m_activities); }
    static QString cancelLabel(LibraryActivityCancelSlot slot);

    // The compact placement's popup with the docked strip.
    bool isShowingCompactDetails() const;
    void setShowingCompactDetails(bool showing);
    LibraryTaskProgress *compactDetails() const { return m_details; }

Q_SIGNALS:
    void cancelRequested(orvella::LibraryActivityCancelSlot slot);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildDocked();
    void buildCompact();
    void render();

    Placement m_placement;
    QList<core::LibraryActivity> m_activities;
    bool m_importCancelAvailable = false;
    bool m_diarizationCancelAvailable = false;
    std::optional<LibraryActivityFooterSnapshot> m_snapshot;

    // Docked.
    LibraryElidedLabel *m_title = nullptr;
    QToolButton *m_cancel = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_percentage = nullptr;
    // Compact.
    QToolButton *m_ringButton = nullptr;
    LibraryTaskProgressRing *m_ring = nullptr;
    QPointer<QFrame> m_popup;
    LibraryTaskProgress *m_details = nullptr;
};

// A smaller text style of the window's labels.
QFont libraryCaptionFont(const QFont &base, bool smaller = false);

} // namespace orvella
