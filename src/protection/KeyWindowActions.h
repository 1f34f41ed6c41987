#pragma once

class QPushButton;
class QWidget;

namespace orvella::keywindow {

// The step's default action: drawn prominent and pressed by Return or Enter.
void makeDefaultAction(QPushButton *button, QWidget *scope);
// The step's cancel action: pressed by Escape.
void makeCancelAction(QPushButton *button, QWidget *scope);

} // namespace orvella::keywindow
