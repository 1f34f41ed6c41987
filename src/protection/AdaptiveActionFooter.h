#pragma once

#include <QWidget>

namespace orvella {

// The button row of the library-key windows: the secondary group at the leading edge and the
// primary group at the trailing edge on one line while both fit, else the primary group right
// aligned under the secondary one. The arrangement follows every change of width.
class AdaptiveActionFooter : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRowSpacing = 8;
    static constexpr int kMinimumGap = 16;
    static constexpr int kStackSpacing = 12;

    // `leading` may be null (no secondary group). The footer takes both widgets.
    AdaptiveActionFooter(QWidget *leading, QWidget *trailing, QWidget *parent = nullptr);

    QWidget *leading() const { return m_leading; }
    QWidget *trailing() const { return m_trailing; }
    bool isStacked() const { return m_stacked; }

    // The ideal width of the one-line arrangement.
    int rowWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    bool fits(int width) const { return rowWidth() <= width; }
    int rowHeight() const;
    void arrange();

    QWidget *m_leading;
    QWidget *m_trailing;
    bool m_stacked = false;
};

// A horizontal group of buttons, 8 apart, for a footer's side.
QWidget *footerGroup(std::initializer_list<QWidget *> buttons);

} // namespace orvella
