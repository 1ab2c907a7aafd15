// The frames a form draws around its controls, and the form as screen
// readers see it. A QFrame reads as a "frame" over AT-SPI, which is a
// top-level window's role there: a bevel, which only draws a line, is left
// out of the form's accessible children, and a panel, which holds controls,
// reads as a panel.
#pragma once

#include <QAccessibleWidget>
#include <QFrame>
#include <QList>

class TBevel : public QFrame {
  Q_OBJECT

 public:
  explicit TBevel(QWidget* parent = nullptr) : QFrame(parent) {}
};

class TPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TPanel(QWidget* parent = nullptr);
};

// A form as a window ("frame" over AT-SPI), whose children are its controls
// without its bevels.
class TAccessibleForm : public QAccessibleWidget {
 public:
  explicit TAccessibleForm(QWidget* form) : QAccessibleWidget(form, QAccessible::Window) {}

  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;

 private:
  QList<QWidget*> controls() const;
};
