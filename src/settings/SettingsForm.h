#pragma once

#include <QScrollArea>
#include <QString>

class QCheckBox;
class QGroupBox;
class QLabel;
class QVBoxLayout;

namespace orvella {

// The frame of every settings tab: a scrolling column of grouped sections on the window's
// background colour.
class SettingsForm : public QScrollArea
{
    Q_OBJECT
public:
    explicit SettingsForm(const QString &objectName, QWidget *parent = nullptr);

    // A new section at the end; an empty header shows none. Screen readers announce the section
    // by its header, or by `spokenName` when it has none.
    QVBoxLayout *addSection(const QString &header, const QString &objectName, const QString &spokenName = {});
    // The section as a widget, for sections made elsewhere.
    void addSectionWidget(QWidget *section);
    // A text under the sections (a section's footer).
    void addFooter(QLabel *footer);
    QVBoxLayout *column() const { return m_column; }

private:
    QVBoxLayout *m_column;
};

// A caption under a control: plain text, wrapped, in the small font and the secondary colour.
QLabel *settingCaption(const QString &text, const QString &objectName, QWidget *parent = nullptr);
// A labelled switch, reachable by its name.
QCheckBox *settingSwitch(const QString &label, const QString &objectName, QWidget *parent = nullptr);
// From now on a combo box given an accessible name is read by that name (what it chooses), its
// current choice being its description: on Linux Qt names a combo box by its choice alone.
// Installed by the application at its start and by every settings form.
void installPickerAccessibleNames();

} // namespace orvella
